-- Game-record database `zhanji`, written by the game side and only read here.
-- Tables are added here as the modules that read them arrive.

SET NAMES utf8mb4;

-- One row per player of a game room; `hashcode` is the room's key and
-- `topictime` the room's time (local).
CREATE TABLE IF NOT EXISTS `game_friend` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `hashcode` VARCHAR(64) NOT NULL DEFAULT '',
  `userid` BIGINT NOT NULL DEFAULT 0,
  `endscore` BIGINT NOT NULL DEFAULT 0,
  `topictime` DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  PRIMARY KEY (`id`),
  KEY `idx_hashcode_topictime` (`hashcode`, `topictime`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per game room: `createkey` is the room's unique id (the uuid of the
-- club tables), `recordid` its game record, `topictime` the room's time,
-- `hashcode` the key of its players in game_friend, `clubid` its club (0:
-- none).
CREATE TABLE IF NOT EXISTS `create_room` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `recordid` VARCHAR(32) NOT NULL DEFAULT '',
  `createkey` VARCHAR(64) NOT NULL DEFAULT '',
  `topictime` DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  `tmCreate` DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  `tmstart` DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  `tmEnd` DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  `hashcode` VARCHAR(64) NOT NULL DEFAULT '',
  `clubid` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_recordid_topictime` (`recordid`, `topictime`),
  KEY `idx_createkey_topictime` (`createkey`, `topictime`),
  KEY `idx_topictime_clubid` (`topictime`, `clubid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Databases made before the rooms carried their players' key and club.
ALTER TABLE `create_room` ADD COLUMN IF NOT EXISTS `hashcode` VARCHAR(64) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS `clubid` BIGINT NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS `idx_topictime_clubid` ON `create_room` (`topictime`, `clubid`);

-- The game and the 6-digit number players see (numbers are reused), for the
-- room tool.
ALTER TABLE `create_room` ADD COLUMN IF NOT EXISTS `gameid` BIGINT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS `roomkey` VARCHAR(16) NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS `idx_roomkey_tmend` ON `create_room` (`roomkey`, `tmEnd`);
