#include "gsdkclient/hprose/client.h"

#include "gsdkclient/hprose/codec.h"

namespace korvane::gsdkclient::hprose {

Result<Value> Client::Invoke(const std::string& name, List args) {
  bool replied = false;
  return Invoke(name, std::move(args), replied);
}

Result<Value> Client::Invoke(const std::string& name, List args, bool& replied) {
  CallContext context;
  context.timeout = timeout_;
  Result<Value> result = InvokeFrom(0, name, args, context);
  replied = context.replied;
  return result;
}

Result<Value> Client::InvokeFrom(std::size_t handler, const std::string& name, List& args,
                                 CallContext& context) {
  if (handler < invoke_handlers_.size()) {
    return invoke_handlers_[handler](name, args, context,
                                     [this, handler](const std::string& n, List& a, CallContext& c) {
                                       return InvokeFrom(handler + 1, n, a, c);
                                     });
  }
  auto [reply, status] = FilterFrom(0, EncodeCall(name, args), context);
  context.replied = status.ok();
  if (!status.ok()) return {Value(), status};
  return DecodeReply(reply);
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
