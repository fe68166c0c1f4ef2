/*
 * Runs each call through two chains of handlers, walked by recursion on an index. The invoke chain
 * ends by encoding the call, the filter chain by handing the request to the transport, and results
 * come back through both in reverse. One CallContext passes by reference down both and brings back
 * whether the service answered.
 */
#include "gsdkclient/hprose/client.h"

#include "gsdkclient/hprose/codec.h"

namespace korvane::gsdkclient::hprose {

Result<Value> Client::Invoke(const std::string& name, List args) {
  bool replied = false;
  return Invoke(name, std::move(args), replied);
}

Result<Value> Client::Invoke(const std::string& name, List args, bool& replied) {
  ReplyMemory memory;
  return Invoke(name, std::move(args), replied, memory);
}

Result<Value> Client::Invoke(const std::string& name, List args, bool& replied, ReplyMemory& memory) {
  CallContext context;
  context.timeout = timeout_;
  Result<Value> result = InvokeFrom(0, name, args, context);
  replied = context.replied;
  memory = std::move(context.memory);
  return result;
}

Result<Value> Client::InvokeFrom(std::size_t handler, const std::string& name, List& args,
                                 CallContext& context) {
  if (handler < invoke_handlers_.size()) {
    // The index is captured by value, so a handler can call next again to repeat the rest of the
    // chain, or return without it.
    return invoke_handlers_[handler](name, args, context,
                                     [this, handler](const std::string& n, List& a, CallContext& c) {
                                       return InvokeFrom(handler + 1, n, a, c);
                                     });
  }
  // Cleared for each attempt, or a repeat that fails would keep the true of an earlier one.
  context.replied = false;
  Result<std::string> received = FilterFrom(0, EncodeCall(name, args), context);
  if (!received.ok()) return {Value(), received.status};
  context.replied = true;
  if (!context.memory) return DecodeReply(received.value);
  // Within the reply's share, its bytes aside; once decoded, the bytes go
  // and the share keeps only what the values and their conversion may take.
  std::string bytes = std::move(received.value);
  // A share of 1000 bytes with a 300-byte reply leaves 700; a share below the reply's size gives 0
  // instead of wrapping round.
  const std::size_t room = context.memory.Bytes() > bytes.size() ? context.memory.Bytes() - bytes.size() : 0;
  std::size_t used = 0;
  Result<Value> result = DecodeReply(bytes, room, used);
  // Swapping gives the storage back, where clear() could keep it, and must precede shrinking the
  // share that covered it.
  std::string().swap(bytes);
  context.memory.ShrinkTo(used);
  return result;
}

Result<std::string> Client::FilterFrom(std::size_t handler, std::string request, CallContext& context) {
  if (handler < filter_handlers_.size()) {
    return filter_handlers_[handler](
        std::move(request), context,
        [this, handler](std::string r, CallContext& c) { return FilterFrom(handler + 1, std::move(r), c); });
  }
  return SendAndReceive(request, context);
}

}  // namespace korvane::gsdkclient::hprose
