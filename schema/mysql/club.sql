-- The game side's club schema `club` (clubs, arenas, members), reached
-- through the main connection with the prefix "club.".
-- Tables are added here as the modules that read them arrive.

SET NAMES utf8mb4;
