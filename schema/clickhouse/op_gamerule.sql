-- The clubs' game-rule changes, written by the game side: `tag_data` holds
-- the rule set as one JSON object, `type` a code of the game side's own.
USE korvane_ck;
CREATE TABLE IF NOT EXISTS op_gamerule (
  friend_id Int64,
  type Int32,
  tag_data String,
  cktime DateTime
) ENGINE = MergeTree() PARTITION BY toYYYYMM(cktime) ORDER BY (friend_id, cktime);
