/*
 * Builds each envelope as text from members that are already JSON, in the order listed: numbers
 * through std::to_string, texts and values through Render. Answer adds the braces, quoted names
 * and commas and sends the result with status 200. JSON bypasses that joining and sends one
 * rendered value under the caller's status.
 */
#include "comm/envelope.h"

#include <initializer_list>
#include <utility>

#include "comm/json.h"
#include "logs/logs.h"

namespace korvane::comm {

namespace {

using Field = std::pair<const char*, std::string>;

// Joins already rendered members, so a large "data" is rendered once and
// never copied into a wrapping object.
void Answer(router::Context& c, std::initializer_list<Field> fields) {
  std::string body = "{";
  for (const Field& f : fields) {
    // The opening brace alone is size 1, so the first member gets no comma and later ones do.
    if (body.size() > 1) body += ',';
    // Names go out unescaped, so they must be plain literals; f.second must already be valid JSON,
    // since nothing here quotes it.
    body += '"';
    body += f.first;
    body += "\":";
    body += f.second;
  }
  body += '}';
  c.Json(200, std::move(body));
}

std::string Text(const std::string& text) { return Render(Json(text)); }

}  // namespace

void MsgData(router::Context& c, int err, const Json& data, const std::string& msg) {
  Answer(c, {{"err", std::to_string(err)}, {"data", Render(data)}, {"msg", Text(msg)}});
}

void MsgData(router::Context& c, int err, const std::string& msg) { MsgData(c, err, Json(nullptr), msg); }

void GoodData(router::Context& c, int err, const Json& data, int64_t lottery, const std::string& msg) {
  Answer(c, {{"err", std::to_string(err)},
             {"data", Render(data)},
             {"lottery", std::to_string(lottery)},
             {"msg", Text(msg)}});
}

void JoinData(router::Context& c, int err, const Json& hash, int64_t id, int64_t type,
              const std::string& name, const std::string& msg) {
  Answer(c, {{"err", std::to_string(err)},
             {"hash", Render(hash)},
             {"id", std::to_string(id)},
             {"type", std::to_string(type)},
             {"name", Text(name)},
             {"msg", Text(msg)}});
}

void JSON(router::Context& c, int code, const Json& value) { c.Json(code, Render(value)); }

void BindFailed(router::Context& c, const std::string& binder_error) {
  logs::Error(binder_error);
  MsgData(c, 1, "参数错误 err:" + binder_error);
}

}  // namespace korvane::comm
