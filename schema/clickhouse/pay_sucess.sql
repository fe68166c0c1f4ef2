-- Successful in-game payments, written by the game side: `money` in fen,
-- `dataid` the product (258 room cards), `region` the area code recorded
-- with the payment, `endtime` the moment of payment.
USE pay_sucess;
CREATE TABLE IF NOT EXISTS pay_sucess (
  userid Int64,
  region String,
  money Int64,
  dataid Int32,
  endtime DateTime
) ENGINE = MergeTree() PARTITION BY toYYYYMM(endtime) ORDER BY (endtime, userid);
