// The dissolution look-up behind its access word, on the real `club` database.
#include <string>

#include "rooms_fixture.h"

namespace korvane::api::web {
namespace {

using nlohmann::json;

class Dissolution : public RoomsTest {
 protected:
  Dissolution() {
    testsupport::RunMysql(
        "club",
        "INSERT INTO game_dissolve_reason (uuid, room_number, playerid, reason, create_at) VALUES ('" +
            Key("room") + "', '123456', 1001, -1, '2024-03-01 10:30:00')");
  }
  // The database outlives the test, so the row is removed by its own uuid and others stay.
  ~Dissolution() override {
    testsupport::RunMysql("club", "DELETE FROM game_dissolve_reason WHERE uuid = '" + Key("room") + "'");
  }
  // Sends no staff type, so `sign` is all that can admit the request.
  json Ask(const std::string& uuid, const std::string& sign) {
    return Post("/api/web/roomOpToDissolution", "uuid=" + uuid + "&sign=" + sign, std::nullopt);
  }
};

const json kRefused = json::parse(R"({"err":1,"data":null,"msg":"认证失败"})");

TEST_F(Dissolution, TheRightWordReadsTheRowAsAValue) {
  EXPECT_EQ(
      PostText("/api/web/roomOpToDissolution", "uuid=" + Key("room") + "&sign=" + kAccessWord, std::nullopt),
      R"({"err":0,"data":{"create_at":"2024-03-01 10:30:00","playerid":"1001"},"msg":"ok"})");
  // Each of these must match no row: the quote would widen the condition if it reached the SQL
  // text, and %25 decodes to a percent sign, which would match everything in a LIKE.
  for (const std::string& uuid :
       {std::string(""), Key("other"), Key("room") + "' OR '1'='1", std::string("%25")}) {
    EXPECT_EQ(Ask(uuid, kAccessWord), json::parse(R"({"err":0,"data":{},"msg":"ok"})")) << uuid;
  }
}

TEST_F(Dissolution, AnyOtherWordIsRefused) {
  const std::string word = kAccessWord;
  // Shortened, extended and space-led words fail, so the whole text is compared and nothing is
  // trimmed.
  for (const std::string& sign : {word.substr(0, 6) + "y", word.substr(0, 6), word + "x",
                                  std::string("qmzrtwx"), std::string(""), " " + word}) {
    EXPECT_EQ(Ask(Key("room"), sign), kRefused) << sign;
  }
}

TEST_F(Dissolution, AnEmptySettingRefusesEveryRequest) {
  // An empty or absent sign would equal an empty setting, so that setting has to refuse by itself.
  Configure([](configs::Config& conf) { conf.DissolveSign = ""; });
  EXPECT_EQ(Ask(Key("room"), ""), kRefused);
  EXPECT_EQ(Ask(Key("room"), kAccessWord), kRefused);
  EXPECT_EQ(Post("/api/web/roomOpToDissolution", "uuid=" + Key("room"), std::nullopt), kRefused);
}

TEST_F(Dissolution, AFailedLookUpAnswersNull) {
  // The connection fails here. The answer is null, whereas a look-up that finds no row gives {}.
  Configure([](configs::Config& conf) { conf.Mysql.Addr = "127.0.0.1:1"; });
  EXPECT_EQ(Ask(Key("room"), kAccessWord), json::parse(R"({"err":0,"data":null,"msg":"ok"})"));
}

}  // namespace
}  // namespace korvane::api::web
