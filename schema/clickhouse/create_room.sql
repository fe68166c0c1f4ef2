-- The game rooms, written by the game side on the `clickhouse_log` server:
-- `clubid` the club, `creater` the game user who opened the room,
-- `createkey` its unique key (the `uuid` of its op_card movements),
-- `roomkey` the number shown to players, and its creation, start and end
-- times beside the store time `cktime`.
USE create_room;
CREATE TABLE IF NOT EXISTS create_room (
  clubid Int64,
  creater Int64,
  createkey String,
  gameid Int64,
  roomkey String,
  tmCreate DateTime,
  tmstart DateTime,
  tmEnd DateTime,
  cktime DateTime
) ENGINE = MergeTree() PARTITION BY toYYYYMM(cktime) ORDER BY cktime;
