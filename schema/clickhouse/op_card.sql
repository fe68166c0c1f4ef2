-- The clubs' room-card movements, written by the game side: `type` 1 and 2
-- cards used by a room of the club, 4 a room's use given back, 5 cards
-- credited, 6 returned, 7 and 8 customer-service movements. `uuid` is the
-- room (create_room.createkey), empty for movements without one; a day's
-- rows are selected by `cktime`. `prop_before` and `prop_after` are the
-- club's stock around the movement, `region` the row's 6-digit area code.
USE korvane_ck;
CREATE TABLE IF NOT EXISTS op_card (
  club_friends_id Int64,
  manage_game_user_id Int64,
  game_user_id Int64,
  type Int32,
  prop_value Int64,
  prop_before Int64,
  prop_after Int64,
  uuid String,
  region String,
  time DateTime,
  cktime DateTime
) ENGINE = MergeTree() PARTITION BY toYYYYMM(cktime) ORDER BY (cktime, club_friends_id);

-- The clubs' room and customer-service movements per club and day, kept by
-- the view below from every insert into op_card: the club list and the club
-- download read a page or chunk of clubs over half a year or all time,
-- which op_card, ordered by time for the day jobs, can only answer by
-- reading every row. `prop_value` is the day's sum, `rows` its row count
-- (rows with a uuid only). A database whose op_card already holds rows
-- fills it once with
--   INSERT INTO op_card_club_day SELECT club_friends_id, type,
--     toDate(cktime), prop_value, 1 FROM op_card WHERE uuid != '' AND type IN (2, 7, 8)
CREATE TABLE IF NOT EXISTS op_card_club_day (
  club_friends_id Int64,
  type Int32,
  day Date,
  prop_value Int64,
  rows UInt64
) ENGINE = SummingMergeTree() PARTITION BY toYYYYMM(day) ORDER BY (club_friends_id, type, day);
CREATE MATERIALIZED VIEW IF NOT EXISTS op_card_club_day_mv TO op_card_club_day AS
SELECT club_friends_id, type, toDate(cktime) AS day, prop_value, toUInt64(1) AS rows
FROM op_card WHERE uuid != '' AND type IN (2, 7, 8);
