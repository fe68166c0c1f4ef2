-- The room-card pre-authorisations of club rooms, written by the game side.
-- A room may have several rows; readers group them by `uuid` and take the
-- largest value of each column. `complete_time` stays at its zero value
-- while the pre-authorisation is open.
USE korvane_ck;
CREATE TABLE IF NOT EXISTS pre_authorization (
  `uuid` String,
  `club_friends_id` Int64,
  `type` Int32,
  `customer` String,
  `time` DateTime,
  `complete_time` DateTime,
  `game_name` String,
  `count` Int64,
  `roomcode` String,
  `cktime` DateTime
) ENGINE = MergeTree
ORDER BY (club_friends_id, cktime, uuid);
