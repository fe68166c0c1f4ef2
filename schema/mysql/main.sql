-- The game server's database `main`, written by the game side.
-- Tables are added here as the modules that read them arrive.

SET NAMES utf8mb4;

-- `defense.server_game`, read through this connection, lives in database
-- `defense` (schema/mysql/defense.sql).
