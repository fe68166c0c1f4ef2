-- The game side's club schema `club` (clubs, arenas, members), reached
-- through the main connection with the prefix "club.".
-- Tables are added here as the modules that read them arrive.

SET NAMES utf8mb4;

-- The room-card pre-authorisation of a club room, one row per room (`uuid`,
-- the room's creation key); `type` -1: the room card was not deducted.
CREATE TABLE IF NOT EXISTS `pre_authorization_info` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `uuid` VARCHAR(64) NOT NULL DEFAULT '',
  `club_friends_id` BIGINT NOT NULL DEFAULT 0,
  `type` INT NOT NULL DEFAULT 0,
  `switch` INT NOT NULL DEFAULT 0,
  `count` INT NOT NULL DEFAULT 0,
  `tag` VARCHAR(64) NOT NULL DEFAULT '',
  `game_name` VARCHAR(64) NOT NULL DEFAULT '',
  `persons` INT NOT NULL DEFAULT 0,
  `time` DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  PRIMARY KEY (`id`),
  KEY `idx_uuid_time` (`uuid`, `time`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per dissolved room (`uuid`): `playerid` 0 is the system; `reason`
-- -1 a player, -2 a timeout, -3 the manager, -4 a player before the start.
CREATE TABLE IF NOT EXISTS `game_dissolve_reason` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `uuid` VARCHAR(64) NOT NULL DEFAULT '',
  `room_number` VARCHAR(16) NOT NULL DEFAULT '',
  `club_friend_id` BIGINT NOT NULL DEFAULT 0,
  `playerid` BIGINT NOT NULL DEFAULT 0,
  `offline_userid` BIGINT NOT NULL DEFAULT 0,
  `offline_time` INT NOT NULL DEFAULT 0,
  `reason` INT NOT NULL DEFAULT 0,
  `create_at` DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  PRIMARY KEY (`id`),
  KEY `idx_uuid` (`uuid`),
  KEY `idx_room_number_create_at` (`room_number`, `create_at`),
  KEY `idx_club_friend_id_create_at` (`club_friend_id`, `create_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One club (an arena when `union` is 1); only the columns read so far.
CREATE TABLE IF NOT EXISTS `club_friends` (
  `id` BIGINT NOT NULL,
  `manage_game_user_id` BIGINT NOT NULL DEFAULT 0,
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `region` VARCHAR(16) NOT NULL DEFAULT '',
  `card_number` INT DEFAULT 0,
  `freeze_card` INT DEFAULT 0,
  `app_id` INT NOT NULL DEFAULT 0,
  `channel_id` INT NOT NULL DEFAULT 0,
  `type` INT NOT NULL DEFAULT 0,
  `create_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
