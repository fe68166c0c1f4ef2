// The local stores answer as the test command expects, and the helpers that
// other tests build on behave.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <stdexcept>

#include "support/clickhouse_db.h"
#include "support/fake_http_server.h"
#include "support/testenv.h"

namespace korvane::testsupport {
namespace {

// The schema name is pasted into a quoted SQL literal, so `name` must hold no quote. An existing
// database gives one row and an absent one none, so the answer is whether the result is empty.
bool DatabaseExists(const std::string& name) {
  return !QueryMysql("", "SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'")
              .empty();
}

TEST(FreshMysqlDatabase, HoldsTheSchemaAndIsDroppedAfterwards) {
  // Declared outside the block so that the name outlives the database object and can be looked up
  // after its destructor has run.
  std::string name;
  {
    FreshMysqlDatabase db("agent");
    name = db.Name();
    // The temporary is made while `db` still lives, so two databases of the same schema must get
    // different names; it is gone again at the end of this statement.
    EXPECT_NE(FreshMysqlDatabase("agent").Name(), name);
    db.Run(
        "INSERT INTO `province` (`province_id`, `name`) VALUES (440000, '广东省');"
        "INSERT INTO `user` (`nickname`, `region2`) VALUES ('甲', 440106), ('乙', 0)");
    EXPECT_EQ(db.Query("SELECT `name` FROM `province`"), (Rows{{"广东省"}}));
    // NULL columns read as empty text; the store fills id, time and defaults.
    const Rows users =
        db.Query("SELECT `nickname`, `phone`, `new_status`, `time` <> '' FROM `user` ORDER BY `id`");
    EXPECT_EQ(users, (Rows{{"甲", "", "-2", "1"}, {"乙", "", "-2", "1"}}));
    EXPECT_TRUE(DatabaseExists(name));
  }
  EXPECT_FALSE(DatabaseExists(name));
}

TEST(FreshMysqlDatabase, FailuresAreReportedNotSwallowed) {
  // The two exception types tell the cases apart: `std::invalid_argument` is no
  // `std::runtime_error`, so a name holding a path must fail differently from a schema that is
  // merely absent.
  EXPECT_THROW(FreshMysqlDatabase("no_such_schema"), std::runtime_error);
  EXPECT_THROW(FreshMysqlDatabase("../agent"), std::invalid_argument);
  FreshMysqlDatabase db("agent");
  // An error in a later statement of a batch still surfaces.
  EXPECT_THROW(db.Run("SELECT 1; SELECT * FROM no_such_table"), std::runtime_error);
  // The agent phone is unique when set, unset for any number of agents.
  db.Run("INSERT INTO `user` (`phone`) VALUES (NULL), (NULL), ('13900000000')");
  // The number is already in the table from the batch above, which also put in two NULL phones
  // without a clash.
  EXPECT_THROW(db.Run("INSERT INTO `user` (`phone`) VALUES ('13900000000')"), std::runtime_error);
}

TEST(FreshClickHouseDatabase, HoldsItsSchemaFilesAndIsDroppedAfterwards) {
  // `count()` gives one line even when nothing matches, "0\n" for an absent database, so the whole
  // text is compared, newline included.
  auto exists = [](const std::string& name) {
    return RunClickHouse("", "SELECT count() FROM system.databases WHERE name = '" + name + "'") == "1\n";
  };
  std::string name;
  {
    FreshClickHouseDatabase ck({"op_card.sql"});
    name = ck.Name();
    EXPECT_NE(FreshClickHouseDatabase().Name(), name);
    ck.Run("INSERT INTO op_card (club_friends_id, type, prop_value, uuid, time, cktime) VALUES "
           "(7, 1, 3, 'r', '2021-05-10 08:00:00', '2021-05-10 08:00:01')");
    // The answer has tabs between columns and a newline after each row. `cktime` was inserted one
    // second later than `time`, so reading the wrong column would show.
    EXPECT_EQ(ck.Run("SELECT club_friends_id, prop_value, cktime FROM op_card"), "7\t3\t2021-05-10 08:00:01\n");
    EXPECT_TRUE(exists(name));
    EXPECT_THROW(ck.Run("SELECT * FROM no_such_table"), std::runtime_error);
  }
  EXPECT_FALSE(exists(name));
  EXPECT_THROW(FreshClickHouseDatabase({"no_such_file.sql"}), std::runtime_error);
}

TEST(LocalStores, RedisAndClickHouseAnswer) {
  const std::string redis = RedisAddr();
  const auto colon = redis.rfind(':');
  // A failed connection can come back as null or as a context with `err` set, so the assertion
  // below checks both before the context is used.
  std::unique_ptr<redisContext, decltype(&redisFree)> rc(
      redisConnect(redis.substr(0, colon).c_str(), std::stoi(redis.substr(colon + 1))), &redisFree);
  ASSERT_TRUE(rc && rc->err == 0) << "redis at " << redis;
  // Declared after `rc`, so the reply is freed before its context. It can be null when the command
  // fails, hence the assertion before `reply->str` is read.
  std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
      static_cast<redisReply*>(redisCommand(rc.get(), "PING")), &freeReplyObject);
  ASSERT_TRUE(reply);
  EXPECT_STREQ(reply->str, "PONG");

  httplib::Client ck("http://" + ClickHouseAddr());
  // The order is fixed by `ORDER BY`, and a missing database would leave its line out of the body,
  // so one comparison checks both names.
  auto res = ck.Post("/",
                     "SELECT name FROM system.databases WHERE name IN ('korvane_ck', 'create_room') "
                     "ORDER BY name",
                     "text/plain");
  ASSERT_TRUE(res) << "clickhouse at " << ClickHouseAddr();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "create_room\nkorvane_ck\n");
}

TEST(FakeHttpServer, AnswersAndRecordsRequests) {
  FakeHttpServer fake;
  // The handler echoes a form field, so the body expected below also shows that the form was
  // parsed.
  fake.On("POST", "/club/create", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("{\"code\":0,\"name\":\"" + req.get_param_value("name") + "\"}", "application/json");
  });
  httplib::Client client(fake.Url());
  auto res = client.Post("/club/create", httplib::Headers{{"X-Sign", "abc"}}, "name=club1&owner=7",
                         "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"code\":0,\"name\":\"club1\"}");

  // No handler was set for this path: it gets a 404, yet is recorded like the first request.
  auto missing = client.Get("/elsewhere?x=1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  const auto got = fake.Requests();
  // Stops the test here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/club/create");
  EXPECT_EQ(got[0].body, "name=club1&owner=7");
  EXPECT_EQ(got[0].Header("X-Sign"), "abc");
  // `Param` finds `owner` in the form body here, and `x` in the query string of the GET below.
  EXPECT_EQ(got[0].Param("owner"), "7");
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].Param("x"), "1");
}

}  // namespace
}  // namespace korvane::testsupport
