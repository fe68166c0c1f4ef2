-- Game-side database `log`, written by the game servers and only read here:
-- the players' recorded regions and one in-game pay table per month, named
-- pay_YYMM (two-digit year and month) and shaped like pay_template.

SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS `user_region_ext` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` BIGINT NOT NULL DEFAULT 0,
  `region` VARCHAR(16) NOT NULL DEFAULT '',
  `create_time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One in-game payment; `money` in fen, `dataid` 258 room cards, `status` 2 paid.
CREATE TABLE IF NOT EXISTS `pay_template` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `userid` BIGINT NOT NULL DEFAULT 0,
  `money` BIGINT NOT NULL DEFAULT 0,
  `dataid` INT NOT NULL DEFAULT 0,
  `status` TINYINT NOT NULL DEFAULT 0,
  `endtime` DATETIME DEFAULT NULL,
  `region` VARCHAR(16) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_endtime` (`endtime`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
