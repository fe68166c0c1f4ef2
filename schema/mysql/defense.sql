-- The game side's catalogue schema `defense`, written by the game side and
-- only read here. The code reaches it through the `main` connection as
-- "defense.server_game", so it is a database of its own, not a table of main.

SET NAMES utf8mb4;

-- One row per game.
CREATE TABLE IF NOT EXISTS `server_game` (
  `ID` INT NOT NULL,
  `name` VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (`ID`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
