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

-- One club (亲友圈); an arena (竞技场) is a club whose `union` is 1. The game
-- side writes it; the back office reads it and changes it only through the
-- club admin service. `is_closure` 1: closed (封停).
CREATE TABLE IF NOT EXISTS `club_friends` (
  `id` BIGINT NOT NULL,
  `manage_game_user_id` BIGINT NOT NULL DEFAULT 0,
  `name` VARCHAR(255) NULL DEFAULT NULL,
  `region` VARCHAR(16) NULL DEFAULT NULL,
  `card_number` BIGINT NULL DEFAULT 0,
  `freeze_card` BIGINT NULL DEFAULT 0,
  `friends_num` BIGINT NOT NULL DEFAULT 0,
  `open_room_num` BIGINT NOT NULL DEFAULT 0,
  `auto_sale_num` BIGINT NOT NULL DEFAULT 0,
  `complete_num` BIGINT NOT NULL DEFAULT 0,
  `used_num` BIGINT NOT NULL DEFAULT 0,
  `open_room_complete_num` BIGINT NOT NULL DEFAULT 0,
  `auto_sale_complete_num` BIGINT NOT NULL DEFAULT 0,
  `open_room_used_num` BIGINT NOT NULL DEFAULT 0,
  `auto_sale_used_num` BIGINT NOT NULL DEFAULT 0,
  `recharge_num` BIGINT NOT NULL DEFAULT 0,
  `service_num` BIGINT NOT NULL DEFAULT 0,
  `award_num` BIGINT NOT NULL DEFAULT 0,
  `create_at` DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  `app_id` BIGINT NOT NULL DEFAULT 0,
  `channel_id` BIGINT NOT NULL DEFAULT 0,
  `type` BIGINT NOT NULL DEFAULT 0,
  `club_cate` BIGINT NOT NULL DEFAULT 0,
  `ban_status` BIGINT NOT NULL DEFAULT 0,
  `ban_msg` VARCHAR(255) NOT NULL DEFAULT '',
  `ban_promoter` BIGINT NOT NULL DEFAULT 0,
  `ban_time` VARCHAR(32) NOT NULL DEFAULT '',
  `ban_reason` VARCHAR(255) NOT NULL DEFAULT '',
  `rule_opened` BIGINT NOT NULL DEFAULT 0,
  `create_room_enable` BIGINT NOT NULL DEFAULT 0,
  `last_pay_time` DATETIME NULL DEFAULT NULL,
  `activity` BIGINT NOT NULL DEFAULT 0,
  `max_manage_count` BIGINT NOT NULL DEFAULT 0,
  `mw_group_id` VARCHAR(64) NOT NULL DEFAULT '',
  `is_merge` BIGINT NOT NULL DEFAULT 0,
  `target_club_id` BIGINT NOT NULL DEFAULT 0,
  `inviter_count` BIGINT NOT NULL DEFAULT 0,
  `show_room_index` BIGINT NOT NULL DEFAULT 0,
  `union` BIGINT NOT NULL DEFAULT 0,
  `getui_notice` BIGINT NOT NULL DEFAULT 0,
  `is_closure` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE INDEX IF NOT EXISTS `idx_region` ON `club_friends` (`region`);
CREATE INDEX IF NOT EXISTS `idx_create_at` ON `club_friends` (`create_at`);
CREATE INDEX IF NOT EXISTS `idx_manage_game_user_id` ON `club_friends` (`manage_game_user_id`);
-- The club list's count and stock sums over every club, or the clubs of a
-- staff scope or region, read this index alone.
CREATE INDEX IF NOT EXISTS `idx_region_cards` ON `club_friends` (`region`, `card_number`, `freeze_card`);

-- One membership of a game user in a club; the member move rewrites
-- `club_friends_id`.
CREATE TABLE IF NOT EXISTS `club_member_friends` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `club_friends_id` BIGINT NOT NULL DEFAULT 0,
  `game_user_id` BIGINT NOT NULL DEFAULT 0,
  `is_manage` INT NOT NULL DEFAULT 0,
  `is_black` INT NOT NULL DEFAULT 0,
  `open_time` DATETIME NULL DEFAULT NULL,
  `open_room` INT NOT NULL DEFAULT 0,
  `auto_sale` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_club_friends_id_game_user_id` (`club_friends_id`, `game_user_id`),
  KEY `idx_game_user_id` (`game_user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The people number of an arena (500 to 10000 when saved by staff).
CREATE TABLE IF NOT EXISTS `people_number_config` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `club_friends_id` BIGINT NOT NULL DEFAULT 0,
  `num` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_club_friends_id` (`club_friends_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One closure event of a club; the newest has the highest `id`.
CREATE TABLE IF NOT EXISTS `op_closure_log` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `club_friends_id` BIGINT NOT NULL DEFAULT 0,
  `ban_status` INT NOT NULL DEFAULT 0,
  `ban_time` DATETIME NULL DEFAULT NULL,
  `ban_promoter` BIGINT NOT NULL DEFAULT 0,
  `ban_reason` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_club_friends_id` (`club_friends_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The game-rule tags of a club, each `TagData` one JSON object.
CREATE TABLE IF NOT EXISTS `t_group_tags` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `FriendID` BIGINT NOT NULL DEFAULT 0,
  `TagData` TEXT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_friend_id` (`FriendID`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
