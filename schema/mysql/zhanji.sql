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
  `gameid` BIGINT NOT NULL DEFAULT 0,
  `roomkey` VARCHAR(16) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_recordid_topictime` (`recordid`, `topictime`),
  KEY `idx_createkey_topictime` (`createkey`, `topictime`),
  KEY `idx_topictime_clubid` (`topictime`, `clubid`),
  KEY `idx_roomkey_tmend` (`roomkey`, `tmEnd`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
