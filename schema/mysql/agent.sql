-- Main database `agent`: agents, staff accounts, the region reference and the
-- operation logs. Loaded into a fresh database by scripts/stores.sh and by the
-- tests' FreshMysqlDatabase, so every statement must run on an empty database.
-- Codes and ids are numbers; every value reaches the service as text anyway.

SET NAMES utf8mb4;

-- Region reference: 6-digit area codes (province ends in 0000, city in 00).
CREATE TABLE IF NOT EXISTS `province` (
  `province_id` INT UNSIGNED NOT NULL,
  `name` VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (`province_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `city` (
  `city_id` INT UNSIGNED NOT NULL,
  `parent_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `name` VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (`city_id`),
  KEY `idx_parent_id` (`parent_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `area` (
  `area_id` INT UNSIGNED NOT NULL,
  `parent_id` INT UNSIGNED NOT NULL DEFAULT 0,
  `name` VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (`area_id`),
  KEY `idx_parent_id` (`parent_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Agents (distributors). Phone, WeChat account name and identity number are
-- unique when set; unset they stay NULL so that any number of agents may lack
-- them. Stock columns are signed: a staff deduction may take them below zero.
CREATE TABLE IF NOT EXISTS `user` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `openid` VARCHAR(64) NOT NULL DEFAULT '',
  `vqopenid` VARCHAR(64) NOT NULL DEFAULT '',
  `vqopenid2` VARCHAR(64) NOT NULL DEFAULT '',
  `zqopenid` VARCHAR(64) NOT NULL DEFAULT '',
  `unionid` VARCHAR(64) NOT NULL DEFAULT '',
  `nickname` VARCHAR(128) NOT NULL DEFAULT '',
  `avatar` VARCHAR(512) NOT NULL DEFAULT '',
  `phone` VARCHAR(20) DEFAULT NULL,
  `wechat_id` VARCHAR(64) DEFAULT NULL,
  `real_name` VARCHAR(16) NOT NULL DEFAULT '',
  `idcard` VARCHAR(18) DEFAULT NULL,
  `platform` VARCHAR(8) NOT NULL DEFAULT '',
  `invitation_flag` TINYINT NOT NULL DEFAULT 0,
  `affid` INT NOT NULL DEFAULT 0,
  `promoter` INT NOT NULL DEFAULT 0,
  `level` INT NOT NULL DEFAULT 0,
  `login_time` DATETIME DEFAULT NULL,
  `loginip` VARCHAR(64) NOT NULL DEFAULT '',
  `login_region` INT NOT NULL DEFAULT 0,
  `new_status` TINYINT NOT NULL DEFAULT -2,
  `pass_practice_time` DATETIME DEFAULT NULL,
  `pass_formal_time` DATETIME DEFAULT NULL,
  `ban_status` TINYINT NOT NULL DEFAULT 0,
  `ban_time` DATETIME DEFAULT NULL,
  `ban_operator` INT NOT NULL DEFAULT 0,
  `cause` VARCHAR(255) NOT NULL DEFAULT '',
  `last_remark_id` INT NOT NULL DEFAULT 0,
  `last_remark_time` DATETIME DEFAULT NULL,
  `region2` INT NOT NULL DEFAULT 0,
  `region` INT NOT NULL DEFAULT 0,
  `region_check` TINYINT NOT NULL DEFAULT 0,
  `money300_count` INT NOT NULL DEFAULT 0,
  `give_total` INT NOT NULL DEFAULT 0,
  `stock` INT NOT NULL DEFAULT 0,
  `stock_total` INT NOT NULL DEFAULT 0,
  `sale_total` INT NOT NULL DEFAULT 0,
  `max_recharge` INT NOT NULL DEFAULT 0,
  `award_count_month` INT NOT NULL DEFAULT 0,
  `award_time` DATETIME DEFAULT NULL,
  `diamonds` INT NOT NULL DEFAULT 0,
  `diamonds_total` INT NOT NULL DEFAULT 0,
  `diamonds_sale_total` INT NOT NULL DEFAULT 0,
  `diamonds_give_total` INT NOT NULL DEFAULT 0,
  `card2diamonds_cardtotal` INT NOT NULL DEFAULT 0,
  `card2diamonds_diamondstotal` INT NOT NULL DEFAULT 0,
  `expend_give` INT NOT NULL DEFAULT 0,
  `agent_coin` INT NOT NULL DEFAULT 0,
  `complete_first_pay` TINYINT NOT NULL DEFAULT 0,
  `complete_first_pay_time` DATETIME DEFAULT NULL,
  `complete_first_pay_money` INT NOT NULL DEFAULT 0,
  `complete_first_pay_type` VARCHAR(32) NOT NULL DEFAULT '',
  `last_pay_time` DATETIME DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_phone` (`phone`),
  UNIQUE KEY `uk_wechat_id` (`wechat_id`),
  UNIQUE KEY `uk_idcard` (`idcard`),
  KEY `idx_region2` (`region2`),
  KEY `idx_unionid` (`unionid`),
  KEY `idx_openid` (`openid`),
  KEY `idx_affid` (`affid`),
  KEY `idx_new_status` (`new_status`),
  KEY `idx_time` (`time`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Staff accounts; `password` holds the salted hash of the staff log-in.
CREATE TABLE IF NOT EXISTS `admin` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `username` VARCHAR(32) NOT NULL,
  `password` CHAR(32) NOT NULL DEFAULT '',
  `status` TINYINT NOT NULL DEFAULT 1,
  `nickname` VARCHAR(64) NOT NULL DEFAULT '',
  `email` VARCHAR(128) DEFAULT NULL,
  `phone` VARCHAR(20) NOT NULL DEFAULT '',
  `region` INT NOT NULL DEFAULT 0,
  `give_limit` INT NOT NULL DEFAULT 0,
  `remark` VARCHAR(255) NOT NULL DEFAULT '',
  `last_login_time` DATETIME DEFAULT NULL,
  `last_login_ip` INT UNSIGNED NOT NULL DEFAULT 0,
  `create_time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `token` VARCHAR(512) NOT NULL DEFAULT '',
  `closure_cause` VARCHAR(255) NOT NULL DEFAULT '',
  `type` INT NOT NULL DEFAULT 1,
  `open_union` TINYINT NOT NULL DEFAULT 0,
  `deduction` TINYINT NOT NULL DEFAULT 0,
  `token_time` VARCHAR(32) NOT NULL DEFAULT '',
  `menu_privilege` VARCHAR(2048) NOT NULL DEFAULT '',
  `role_id` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_username` (`username`),
  UNIQUE KEY `uk_email` (`email`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Extra area codes of a staff account; neither ordered nor unique.
CREATE TABLE IF NOT EXISTS `admin_regions` (
  `admin_id` INT UNSIGNED NOT NULL,
  `region` VARCHAR(16) NOT NULL DEFAULT '',
  KEY `idx_admin_id` (`admin_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `admin_role` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `name` VARCHAR(64) NOT NULL DEFAULT '',
  `permissions` VARCHAR(4096) NOT NULL DEFAULT '',
  `super` VARCHAR(16) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Operation log, insert only.
CREATE TABLE IF NOT EXISTS `ctl_log` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `type` INT NOT NULL DEFAULT 0,
  `user_id` INT NOT NULL DEFAULT 0,
  `admin_id` INT NOT NULL DEFAULT 0,
  `promoter` INT NOT NULL DEFAULT 0,
  `mark` VARCHAR(512) NOT NULL DEFAULT '',
  `ext` VARCHAR(2048) NOT NULL DEFAULT '',
  `before` VARCHAR(1024) NOT NULL DEFAULT '',
  `after` VARCHAR(1024) NOT NULL DEFAULT '',
  `time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_user_type_time` (`user_id`, `type`, `time`),
  KEY `idx_type_after` (`type`, `after`(32))
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Archive of deleted agents, insert only.
CREATE TABLE IF NOT EXISTS `del_user` (
  `id` INT UNSIGNED NOT NULL,
  `openid` VARCHAR(64) NOT NULL DEFAULT '',
  `unionid` VARCHAR(64) NOT NULL DEFAULT '',
  `money300_count` INT NOT NULL DEFAULT 0,
  `agent_coin` INT NOT NULL DEFAULT 0,
  `operator` INT NOT NULL DEFAULT 0,
  `operator_time` DATETIME DEFAULT NULL,
  KEY `idx_id` (`id`),
  KEY `idx_operator_time` (`operator_time`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Room cards one staff member has given one agent: one row per staff member,
-- agent and type, updated in place, so that a give limit sees every gift.
CREATE TABLE IF NOT EXISTS `promoter_give_user` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `promoter_id` INT NOT NULL DEFAULT 0,
  `type` VARCHAR(16) NOT NULL DEFAULT 'roomcard',
  `roomcard_total` INT NOT NULL DEFAULT 0,
  `roomcard_count` INT NOT NULL DEFAULT 0,
  `user_region` INT NOT NULL DEFAULT 0,
  `updated_at` DATETIME DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_user_promoter_type` (`user_id`, `promoter_id`, `type`),
  KEY `idx_promoter_id` (`promoter_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Shop orders. Money in fen; `status` 0 created, 2 paid and credited.
CREATE TABLE IF NOT EXISTS `pay_log` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `order_id` VARCHAR(64) NOT NULL,
  `user_id` INT NOT NULL DEFAULT 0,
  `user_type` INT NOT NULL DEFAULT 1,
  `user_level` INT NOT NULL DEFAULT 0,
  `money` INT NOT NULL DEFAULT 0,
  `price` INT NOT NULL DEFAULT 0,
  `number` INT NOT NULL DEFAULT 0,
  `count` INT NOT NULL DEFAULT 0,
  `data_count` INT NOT NULL DEFAULT 0,
  `give` INT NOT NULL DEFAULT 0,
  `card_value` INT NOT NULL DEFAULT 300,
  `dataid` INT NOT NULL DEFAULT 0,
  `type` VARCHAR(32) NOT NULL DEFAULT '',
  `attr` TINYINT NOT NULL DEFAULT 0,
  `region` VARCHAR(16) NOT NULL DEFAULT '',
  `promoter` INT NOT NULL DEFAULT 0,
  `mchid` VARCHAR(32) NOT NULL DEFAULT '',
  `status` TINYINT NOT NULL DEFAULT 0,
  `starttime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `endtime` DATETIME DEFAULT NULL,
  `transaction_id` VARCHAR(64) NOT NULL DEFAULT '',
  `prop_before` INT NOT NULL DEFAULT 0,
  `prop_after` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_order_id` (`order_id`),
  KEY `idx_user_status_endtime` (`user_id`, `status`, `endtime`),
  KEY `idx_status_endtime` (`status`, `endtime`),
  KEY `idx_starttime` (`starttime`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Room-card ledger: one row per movement of an agent's room cards, with the
-- stock before and after it. Purchase rows take `status` from the default.
CREATE TABLE IF NOT EXISTS `card_log` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `type` INT NOT NULL DEFAULT 0,
  `status` TINYINT NOT NULL DEFAULT 1,
  `count` INT NOT NULL DEFAULT 0,
  `data_id` INT NOT NULL DEFAULT 258,
  `data_count` INT NOT NULL DEFAULT 0,
  `flag` TINYINT NOT NULL DEFAULT 0,
  `time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `promoter` INT NOT NULL DEFAULT 0,
  `op_promoter` INT NOT NULL DEFAULT 0,
  `customer` VARCHAR(32) NOT NULL DEFAULT '',
  `game_user_region` VARCHAR(16) NOT NULL DEFAULT '',
  `game_user_appid` VARCHAR(32) NOT NULL DEFAULT '',
  `game_user_channelid` VARCHAR(32) NOT NULL DEFAULT '',
  `game_user_devicecode` VARCHAR(128) NOT NULL DEFAULT '',
  `user_status` INT NOT NULL DEFAULT 0,
  `prop_before` INT NOT NULL DEFAULT 0,
  `prop_after` INT NOT NULL DEFAULT 0,
  `p_g` INT NOT NULL DEFAULT 0,
  `p_attr` INT NOT NULL DEFAULT 0,
  `u_region` VARCHAR(16) NOT NULL DEFAULT '',
  `money` INT NOT NULL DEFAULT 0,
  `card_id` INT NOT NULL DEFAULT 0,
  `give_coin` INT NOT NULL DEFAULT 0,
  `remark` VARCHAR(512) NOT NULL DEFAULT '',
  `tag` VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_user_type_time` (`user_id`, `type`, `time`),
  KEY `idx_type_time` (`type`, `time`, `user_id`, `count`),
  KEY `idx_op_promoter` (`op_promoter`),
  KEY `idx_time` (`time`),
  -- the mailed club reports look up the agents who sold to clubs' managers
  KEY `idx_customer` (`customer`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Diamonds ledger: one row per movement of an agent's diamonds.
CREATE TABLE IF NOT EXISTS `diamonds_log` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `type` INT NOT NULL DEFAULT 0,
  `count` INT NOT NULL DEFAULT 0,
  `prop_before` INT NOT NULL DEFAULT 0,
  `prop_after` INT NOT NULL DEFAULT 0,
  `promoter` INT NOT NULL DEFAULT 0,
  `op_promoter` INT NOT NULL DEFAULT 0,
  `order_id` VARCHAR(64) NOT NULL DEFAULT '',
  `game_user_id` VARCHAR(32) NOT NULL DEFAULT '',
  `game_user_region` VARCHAR(16) NOT NULL DEFAULT '',
  `game_user_appid` VARCHAR(32) NOT NULL DEFAULT '',
  `game_user_channelid` VARCHAR(32) NOT NULL DEFAULT '',
  `p_g` INT NOT NULL DEFAULT 0,
  `p_attr` INT NOT NULL DEFAULT 0,
  `u_region` VARCHAR(16) NOT NULL DEFAULT '',
  `time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_user_time` (`user_id`, `time`),
  KEY `idx_time` (`time`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- What each agent sold to each game player, one row per agent, player and
-- kind ("roomcard" or "diamonds").
CREATE TABLE IF NOT EXISTS `user_active_customer` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `user_id` INT NOT NULL DEFAULT 0,
  `user_region` VARCHAR(16) NOT NULL DEFAULT '',
  `customer` VARCHAR(32) NOT NULL DEFAULT '',
  `type` VARCHAR(16) NOT NULL DEFAULT '',
  `roomcard_total` INT NOT NULL DEFAULT 0,
  `roomcard_count` INT NOT NULL DEFAULT 0,
  `diamonds_total` INT NOT NULL DEFAULT 0,
  `diamonds_count` INT NOT NULL DEFAULT 0,
  `updated_at` DATETIME DEFAULT NULL,
  `region` VARCHAR(16) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_user_customer_type` (`user_id`, `customer`, `type`),
  KEY `idx_user_region` (`user_region`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Archive of old room-card ledger rows, with the columns of `card_log`; the
-- player recharge log can read it instead. Nothing here writes it.
CREATE TABLE IF NOT EXISTS `card_log_back` LIKE `card_log`;

-- Cross-city customers: the room-card rows of `user_active_customer` whose
-- player lives in another city than the agent, refilled whole by a job and
-- stamped with the day of the refill.
CREATE TABLE IF NOT EXISTS `snapshot_user_active_customer` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `date` VARCHAR(10) NOT NULL DEFAULT '',
  `user_id` INT NOT NULL DEFAULT 0,
  `user_region` VARCHAR(16) NOT NULL DEFAULT '',
  `customer` VARCHAR(32) NOT NULL DEFAULT '',
  `region` VARCHAR(16) NOT NULL DEFAULT '',
  `updated_at` DATETIME DEFAULT NULL,
  `roomcard_total` INT NOT NULL DEFAULT 0,
  `roomcard_count` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_date_user` (`date`, `user_id`),
  KEY `idx_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Notices (`type` 0) and prize-draw activities (`type` 1) kept by staff.
-- `pop_time` is the pop-up window "YYYY-MM-DD/YYYY-MM-DD".
CREATE TABLE IF NOT EXISTS `notice` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `type` INT NOT NULL DEFAULT 0,
  `enable` INT NOT NULL DEFAULT 1,
  `title` VARCHAR(255) NOT NULL DEFAULT '',
  `description` VARCHAR(1024) NOT NULL DEFAULT '',
  `content` MEDIUMTEXT NULL,
  `signature` VARCHAR(255) NOT NULL DEFAULT '',
  `create_time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `top` INT NOT NULL DEFAULT 0,
  `rank` INT NOT NULL DEFAULT 0,
  `pop` VARCHAR(4) NOT NULL DEFAULT '0',
  `pop_time` VARCHAR(32) NOT NULL DEFAULT '',
  `begin_time` DATETIME NULL DEFAULT NULL,
  `end_time` DATETIME NULL DEFAULT NULL,
  `thumbnail` VARCHAR(512) NOT NULL DEFAULT '',
  `enable_time` DATETIME NULL DEFAULT NULL,
  `user_num` INT NOT NULL DEFAULT 0,
  `setcardnum` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_type_enable_time` (`type`, `enable`, `create_time`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The prizes of a prize-draw activity (a `notice` of type 1), kept by staff.
-- `number` is the stock left; `probability` a whole-number weight; `type` 1
-- physical prize, 2 room cards (`card_num` of them), 3 no prize; `status` 1
-- on offer.
CREATE TABLE IF NOT EXISTS `activity_trophy` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `activity_id` INT NOT NULL DEFAULT 0,
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  `number` INT NOT NULL DEFAULT 0,
  `probability` INT NOT NULL DEFAULT 0,
  `show_num` INT NOT NULL DEFAULT 0,
  `user_num` INT NOT NULL DEFAULT 0,
  `day_num` INT NOT NULL DEFAULT 0,
  `type` INT NOT NULL DEFAULT 0,
  `guaranteed` INT NOT NULL DEFAULT 0,
  `img` VARCHAR(512) NOT NULL DEFAULT '',
  `benediction` VARCHAR(255) NOT NULL DEFAULT '',
  `sort` INT NOT NULL DEFAULT 0,
  `card_num` INT NOT NULL DEFAULT 0,
  `status` INT NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `idx_activity_status` (`activity_id`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per prize draw. `sn` is the exchange code of a physical prize ('' for
-- the other types); `phone`, `address` and `end_time` are filled when the code
-- is redeemed (an unredeemed `end_time` is NULL, or a zero date in old rows).
CREATE TABLE IF NOT EXISTS `activity_trophy_log` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `activity_id` INT NOT NULL DEFAULT 0,
  `trophy_id` INT NOT NULL DEFAULT 0,
  `user_id` INT NOT NULL DEFAULT 0,
  `phone` VARCHAR(20) NOT NULL DEFAULT '',
  `address` VARCHAR(255) NOT NULL DEFAULT '',
  `create_time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `sn` VARCHAR(64) NOT NULL DEFAULT '',
  `trophy_type` INT NOT NULL DEFAULT 0,
  `wingoods` VARCHAR(255) NOT NULL DEFAULT '',
  `end_time` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_sn` (`sn`),
  KEY `idx_activity_user` (`activity_id`, `user_id`),
  KEY `idx_trophy_time` (`trophy_id`, `create_time`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The shop's slide pictures.
CREATE TABLE IF NOT EXISTS `slide` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `url` VARCHAR(512) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Agent extension figures, rebuilt daily by a job (room cards).
CREATE TABLE IF NOT EXISTS `user_ext` (
  `user_id` INT NOT NULL,
  `during_month_dc` INT NOT NULL DEFAULT 0,
  `last_month_dc` INT NOT NULL DEFAULT 0,
  `during_month_jh` INT NOT NULL DEFAULT 0,
  `last_month_jh` INT NOT NULL DEFAULT 0,
  `givecount` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Each club's room cards used on a day (rooms given back the same day left
-- out), with the club's region, manager and name at the time of the run;
-- one row per club and day, written by the nightly job.
CREATE TABLE IF NOT EXISTS `club_friends_expend_snapshot` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `date` DATE NOT NULL,
  `total` BIGINT NOT NULL DEFAULT 0,
  `club_id` BIGINT NOT NULL DEFAULT 0,
  `region` VARCHAR(16) NOT NULL DEFAULT '',
  `manage_game_user_id` VARCHAR(32) NOT NULL DEFAULT '',
  `name` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_date_club_id` (`date`, `club_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Each club's rooms and distinct players of a day; a back-filled day holds
-- card-use rows in `total` and the cards in `card_num` instead.
CREATE TABLE IF NOT EXISTS `club_day_statistics` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `date` DATE NOT NULL,
  `club_id` BIGINT NOT NULL DEFAULT 0,
  `total` BIGINT NOT NULL DEFAULT 0,
  `active` BIGINT NOT NULL DEFAULT 0,
  `card_num` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_date_club_id` (`date`, `club_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Each club's distinct players of a day, with the club's region.
CREATE TABLE IF NOT EXISTS `club_friends_active_snapshot` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `date` DATE NOT NULL,
  `total` BIGINT NOT NULL DEFAULT 0,
  `club_id` BIGINT NOT NULL DEFAULT 0,
  `region` VARCHAR(16) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_date_club_id` (`date`, `club_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The agent list's default order: the latest remark first.
CREATE INDEX IF NOT EXISTS `idx_last_remark_time` ON `user` (`last_remark_time`);

-- The sales summaries group the room-card rows by agent over a recent span;
-- this index holds every column they read, so no row is fetched.
CREATE INDEX IF NOT EXISTS `idx_type_user_sales` ON `user_active_customer`
  (`type`, `user_id`, `updated_at`, `customer`, `roomcard_total`, `user_region`);

-- Each club's room-card figures for the warning texts of the club list,
-- in hundredths of a card: last month's daily average and the use of each
-- of the last three days; the ratios are the drop below the average in
-- percent (negative: above it). One row per club, updated in place.
CREATE TABLE IF NOT EXISTS `club_friends_warning` (
  `id` BIGINT NOT NULL,
  `month` VARCHAR(7) NOT NULL DEFAULT '',
  `month_use_avg` INT NOT NULL DEFAULT 0,
  `yesterday_use` INT NOT NULL DEFAULT 0,
  `yesterday_before_use` INT NOT NULL DEFAULT 0,
  `three_day_use` INT NOT NULL DEFAULT 0,
  `yesterday_month_ratio` DECIMAL(12,2) NOT NULL DEFAULT 0,
  `yesterday_before_month_ratio` DECIMAL(12,2) NOT NULL DEFAULT 0,
  `three_day_month_ratio` DECIMAL(12,2) NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Each club's whole room-card stock (free and frozen) at the end of a day.
CREATE TABLE IF NOT EXISTS `club_friends_snapshot` (
  `date` DATE NOT NULL,
  `id` BIGINT NOT NULL,
  `card_number` BIGINT NOT NULL DEFAULT 0,
  `app_id` INT NOT NULL DEFAULT 0,
  `channel_id` INT NOT NULL DEFAULT 0,
  `region` VARCHAR(16) NOT NULL DEFAULT '',
  `type` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`date`, `id`),
  KEY `idx_id` (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Each agent's room-card stock at the end of a day.
CREATE TABLE IF NOT EXISTS `snapshot_user_plan2` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `date` DATE NOT NULL,
  `userid` INT UNSIGNED NOT NULL,
  `money300_count` BIGINT NOT NULL DEFAULT 0,
  `region` VARCHAR(16) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_date_userid` (`date`, `userid`),
  -- a day's total stock (the audit ledger) without reading the rows
  KEY `idx_date_money300` (`date`, `money300_count`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Each agent's diamond balance at the end of a day.
CREATE TABLE IF NOT EXISTS `snapshot_user_diamonds` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `date` DATE NOT NULL,
  `userid` INT UNSIGNED NOT NULL,
  `diamonds` BIGINT NOT NULL DEFAULT 0,
  `region` VARCHAR(16) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_date_userid` (`date`, `userid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Each month's room cards used, active users (as the statistics console
-- counts them) and agents' room-card pay in fen, per city and per county
-- reported apart; `date` is the month's first day. A run replaces its month.
CREATE TABLE IF NOT EXISTS `month_avg_report` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `region` VARCHAR(128) NOT NULL DEFAULT '',
  `region_city` VARCHAR(16) NOT NULL DEFAULT '',
  `expend_roomcard` VARCHAR(32) NOT NULL DEFAULT '',
  `active_user` VARCHAR(32) NOT NULL DEFAULT '',
  `pay_money` BIGINT NOT NULL DEFAULT 0,
  `date` DATE NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_date_region_city` (`date`, `region_city`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Each month's in-game room-card pay in fen per city and per county reported
-- apart; `date` is the month's first day. A run replaces its month.
CREATE TABLE IF NOT EXISTS `month_user_pay_report` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `region` VARCHAR(128) NOT NULL DEFAULT '',
  `region_city` VARCHAR(16) NOT NULL DEFAULT '',
  `pay_money` BIGINT NOT NULL DEFAULT 0,
  `date` DATE NOT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_date_region_city` (`date`, `region_city`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The club list completes a page's rows by club id and by manager: the
-- clubs' room totals, their distributors, and the expense sums of a date
-- range read from the index alone.
CREATE INDEX IF NOT EXISTS `idx_club_id` ON `club_day_statistics` (`club_id`);
CREATE INDEX IF NOT EXISTS `idx_customer` ON `user_active_customer` (`customer`);
CREATE INDEX IF NOT EXISTS `idx_date_club_total` ON `club_friends_expend_snapshot` (`date`, `club_id`, `total`);
-- The expense sums over all days (or most of them) are grouped by club in
-- this index's order, without a temporary table of every club's sum.
CREATE INDEX IF NOT EXISTS `idx_club_date_total` ON `club_friends_expend_snapshot` (`club_id`, `date`, `total`);

-- The game side's card pre-authorisation of each room and how rooms ended,
-- read by the back office's room tool.
CREATE TABLE IF NOT EXISTS `pre_authorization` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `uuid` VARCHAR(64) NOT NULL DEFAULT '',
  `time` DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  `end_time` DATETIME NOT NULL DEFAULT '1970-01-01 00:00:00',
  `customer` VARCHAR(64) NOT NULL DEFAULT '',
  `switch` INT NOT NULL DEFAULT 0,
  `game_id` BIGINT NOT NULL DEFAULT 0,
  `count` BIGINT NOT NULL DEFAULT 0,
  `type` INT NOT NULL DEFAULT 0,
  `club_friends_id` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_uuid` (`uuid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `game_dissolve_reason` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `uuid` VARCHAR(64) NOT NULL DEFAULT '',
  `playerid` BIGINT NOT NULL DEFAULT 0,
  `reason` INT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_uuid` (`uuid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
