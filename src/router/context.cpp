/*
 * Holds one request, walks its chain of steps and collects the answer. The global steps and then
 * the route's form one sequence with a single position, `next_`, and each step carries the chain
 * on by calling Next itself. Next can stop before a step and leave the chain suspended, and Resume
 * goes on from the same position. Answer setters only store values here, so a later one replaces
 * the body or stream of an earlier one.
 */
#include "router/context.h"

#include <algorithm>
#include <cctype>

namespace korvane::router {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string Request::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (SameName(h.first, name)) return true;
  }
  return false;
}

Context::Context(const Request& request, Body body, Values query, std::map<std::string, std::string> params)
    : request_(request), body_(std::move(body)), query_(std::move(query)), params_(std::move(params)) {}

const std::string& Context::Method() const { return request_.method; }
const std::string& Context::Path() const { return request_.path; }
const std::string& Context::Target() const { return request_.target; }
const std::string& Context::ClientIP() const { return request_.remote_addr; }

std::string Context::RawQuery() const {
  size_t q = request_.target.find('?');
  return q == std::string::npos ? std::string() : request_.target.substr(q + 1);
}

std::string Context::Header(const std::string& name) const { return request_.HeaderValue(name); }

std::vector<std::pair<std::string, std::string>> Context::Headers() const { return request_.headers; }

// " Text/XML ; charset=utf-8" becomes "text/xml": the parameters are cut first, then blanks are
// trimmed at both ends, then the rest is lower-cased.
std::string Context::ContentType() const {
  std::string type = request_.HeaderValue("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  size_t start = type.find_first_not_of(" \t");
  type = start == std::string::npos ? std::string() : type.substr(start);
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return type;
}

// A key present in the body with an empty value still wins over the query, since presence is
// tested and not content.
std::string Context::FormValue(const std::string& key) const {
  return HasPostForm(key) ? PostForm(key) : Query(key);
}

// The pointer leads into the stored body, so it must not be used after SetBody replaces that body.
const File* Context::FormFile(const std::string& field) const {
  for (const File& f : body_.files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::string Context::Param(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

// Both lists are borrowed and must outlive the run. The position restarts, but the aborted and
// suspended flags keep their values.
void Context::SetChain(const HandlersChain* global, const HandlersChain* route) {
  global_ = global;
  route_ = route;
  next_ = 0;
}

Handler NeverBlocks(Handler step) {
  step.never_blocks_ = true;
  return step;
}

// Runs at most one step per call; the rest follows only as that step calls Next in turn, so code
// after its call runs once the later steps have returned.
void Context::Next() {
  if (aborted_ || suspended_) return;
  size_t global_size = global_ ? global_->size() : 0;
  size_t total = global_size + (route_ ? route_->size() : 0);
  if (next_ >= total) return;
  // With 2 global steps, position 3 is the route's step at index 1.
  const Handler& h = next_ < global_size ? (*global_)[next_] : (*route_)[next_ - global_size];
  // The position is not advanced here, so the step that was held back is the first to run on
  // Resume. The last step counts over both lists together.
  if (non_blocking_only_ && (!h.NeverBlocks() || (body_pending_ && next_ + 1 == total))) {
    suspended_ = true;
    return;
  }
  // Advanced before the call because the step may call Next from inside; otherwise it would run
  // itself again.
  ++next_;
  h(*this);
}

// If the non-blocking restriction is still set, Next suspends again at the same step.
void Context::Resume() {
  suspended_ = false;
  Next();
}

void Context::AbortWithStatus(int code) {
  status_ = code;
  aborted_ = true;
}

std::string Context::Get(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? std::string() : it->second;
}

void Context::SetHeader(const std::string& name, const std::string& value) {
  // Kept apart from the header list, so the type exists once and a later Data or Stream call
  // overwrites it.
  if (SameName(name, "Content-Type")) {
    content_type_ = value;
    return;
  }
  for (auto& h : headers_) {
    if (SameName(h.first, name)) {
      h.second = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

void Context::Text(int code, std::string body) { Data(code, "text/plain; charset=utf-8", std::move(body)); }

void Context::Json(int code, std::string json_text) {
  Data(code, "application/json; charset=utf-8", std::move(json_text));
}

void Context::Data(int code, const std::string& content_type, std::string bytes) {
  status_ = code;
  content_type_ = content_type;
  answer_ = std::move(bytes);
  // Dropping the stream keeps an answer from having both a fixed body and a stream.
  stream_ = nullptr;
}

void Context::Redirect(int code, const std::string& location) {
  status_ = code;
  SetHeader("Location", location);
  answer_.clear();
  stream_ = nullptr;
}

// The status is left alone, so it stays 200 unless a step has set another.
void Context::Stream(const std::string& content_type, StreamStep step) {
  content_type_ = content_type;
  answer_.clear();
  stream_ = std::move(step);
}

// Copies from the point, which can therefore serve several rewinds. The chain is left suspended,
// so Next does nothing until Resume is called. The request, its body and its parameters are not
// restored, only what the point holds.
void Context::Rewind(const ResumePoint& point) {
  next_ = point.next;
  aborted_ = point.aborted;
  keys_ = point.keys;
  status_ = point.status;
  headers_ = point.headers;
  suspended_ = true;
  ResetAnswer();
}

// The status stays as well, so a caller that answers anew must set its own.
void Context::ResetAnswer() {
  content_type_.clear();
  answer_.clear();
  stream_ = nullptr;
}

}  // namespace korvane::router
