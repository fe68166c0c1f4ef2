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
