// Serves one small JSON route through the engine, for bench/http_small_json.sh:
//   bench_http_small_json 18080   ->  GET http://127.0.0.1:18080/api/web/ping
#include <cstdlib>
#include <iostream>
#include <string>

#include "comm/envelope.h"
#include "comm/json.h"
#include "logs/logs.h"
#include "router/engine.h"

using namespace korvane;

int main(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "18080";
  // The request log line of every request would measure the logger, not the
  // engine; errors still show.
  logs::Init("", "", logs::kErr, false);
  router::Engine engine;
  engine.Use([](router::Context& c) {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.Next();
  });
  auto web = engine.Group("/api/web/");
  web.GET("/ping", [](router::Context& c) {
    comm::Json data = comm::Json::object();
    data["total"] = 1;
    data["datas"] = comm::ToJson(db::Results{{{"id", "100001"}, {"nickname", "<agent>"}}});
    comm::MsgData(c, 0, data, "ok");
  });
  Status st = engine.Run("127.0.0.1:" + port);
  if (!st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  return 0;
}
