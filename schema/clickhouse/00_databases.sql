-- The two ClickHouse databases of the settings: `clickhouse` (card movements,
-- game rules, pre-authorisations) and `clickhouse_log`, whose rooms table is
-- always addressed as create_room.create_room, and the in-game payments
-- pay_sucess.pay_sucess.
CREATE DATABASE IF NOT EXISTS korvane_ck;
CREATE DATABASE IF NOT EXISTS create_room;
CREATE DATABASE IF NOT EXISTS pay_sucess;
