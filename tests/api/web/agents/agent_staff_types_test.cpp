// Every staff type on every agent route, each case from the same seeded
// agents: who may act on agent 12 (county 110101), and what the others are
// told. A region list reaches the codes it names, never their whole area, so
// the gift and every other action agree. A refused case leaves every written table unchanged.
#include "agent_fixture.h"

namespace korvane::api::web {
namespace {

struct Route {
  const char* path;
  httplib::Params form;
  // The reply per staff kind, in the order of kStaff; "" means err 0.
  std::vector<std::string> refusals;
};

const AgentStaff kStaff[] = {
    {9999},                     // all rights
    {9998},                     // all regions
    {4},                        // player recharges only
    {1, {"110101"}},            // the agent's county
    {1, {"110101", "120101"}},  // two counties, the agent's among them
    {1, {"120000", "110100"}},  // the agent's city among others: not its county
    {1, {"110000"}},            // the agent's province: not its county either
    {1, {"120000"}},            // elsewhere
    {1},                        // no regions at all
};

using AgentStaffTypeTest = AgentTest;

TEST_F(AgentStaffTypeTest, EveryRouteByEveryStaffKind) {
  const std::string none;
  const std::string page_refused = RefusedNull("用户不存在");
  const std::string no_right = RefusedEmpty("没有权限");
  const std::string no_gift_right = RefusedNull("无其他地区赠卡权限!");
  const std::string no_diamond_right = RefusedEmpty("没有权限!");
  const std::string no_region_right = RefusedNull("没有权限");
  const Route routes[] = {
      {"getuserinfo",
       {{"id", "12"}},
       {none, none, none, none, none, page_refused, page_refused, page_refused, page_refused}},
      {"savemark",
       {{"id", "12"}, {"mark", "m"}},
       {none, none, none, none, none, no_right, no_right, no_right, no_right}},
      {"getwechat", {{"id", "12"}}, {none, none, none, none, none, no_right, no_right, no_right, no_right}},
      {"changewechat",
       {{"id", "12"}},
       {none, none, no_right, no_right, no_right, no_right, no_right, no_right, no_right}},
      {"sendcard",
       {{"number", "1"}, {"user", "12"}},
       {none, none, no_gift_right, none, none, no_gift_right, no_gift_right, no_gift_right, no_gift_right}},
      {"senddiamonds",
       {{"number", "1"}, {"user", "12"}},
       {none, no_diamond_right, no_diamond_right, no_diamond_right, no_diamond_right, no_diamond_right,
        no_diamond_right, no_diamond_right, no_diamond_right}},
      {"ban",
       {{"user", "12"}, {"type", "1"}, {"reason", "r"}},
       {none, none, none, none, none, no_right, no_right, no_right, no_right}},
      {"changeregion",
       {{"id", "12"}, {"region", "120101"}},
       {none, none, none, no_region_right, no_region_right, no_region_right, no_region_right, no_region_right,
        no_region_right}},
      {"deleteuser",
       {{"id", "12"}, {"mark", "重复注册账号"}},
       {none, none, none, none, none, no_right, no_right, no_right, no_right}},
  };
  for (const Route& route : routes) {
    for (size_t i = 0; i < std::size(kStaff); ++i) {
      Reseed();
      const std::string before = Snapshot();
      AgentReply r = Post(route.path, route.form, kStaff[i]);
      if (route.refusals[i].empty()) {
        EXPECT_EQ(r.json["err"], 0) << route.path << " staff " << i << ": " << r.body;
      } else {
        EXPECT_EQ(r.body, route.refusals[i]) << route.path << " staff " << i;
        EXPECT_EQ(Snapshot(), before) << route.path << " staff " << i;
      }
    }
  }
}

}  // namespace
}  // namespace korvane::api::web
