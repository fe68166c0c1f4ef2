#pragma once
// The reply envelopes. Every one is answered with HTTP status 200 whatever
// "err" holds; a refusal is told by "err" and "msg", never by the status.
//
//   comm::MsgData(c, 0, data, "ok");          // {"err":0,"data":...,"msg":"ok"}
//   comm::MsgData(c, 1, "用户名或密码错误");   // data null
#include <cstdint>
#include <string>

#include "comm/json_fwd.h"
#include "router/context.h"

namespace korvane::comm {

// {"err":err,"data":data,"msg":msg}
void MsgData(router::Context& c, int err, const Json& data, const std::string& msg);
// The same with "data":null.
void MsgData(router::Context& c, int err, const std::string& msg);

// {"err","data","lottery","msg"}: the prize list of the prize draw.
void GoodData(router::Context& c, int err, const Json& data, int64_t lottery, const std::string& msg);

// {"err","hash","id","type","name","msg"}: one draw; `hash` is a text or null.
void JoinData(router::Context& c, int err, const Json& hash, int64_t id, int64_t type,
              const std::string& name, const std::string& msg);

// Any value as the whole reply (a bare list, for instance), status `code`.
void JSON(router::Context& c, int code, const Json& value);

// A request that did not bind: the binder's text is logged at ERR and
// answered err 1, data null, msg "参数错误 err:" + the text.
void BindFailed(router::Context& c, const std::string& binder_error);

}  // namespace korvane::comm
