#pragma once
// The reading side of request bodies for Beast's parser; included by
// serve.cpp alone, like the rest of Boost.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

#include "router/body_memory.h"

namespace korvane::router {

// A request body in a string that grows as its bytes arrive. Each growth is
// taken from the budget before it is made, and the old bytes count against
// the whole budget until they are freed, since both are held while one is
// copied into the other. Beast's own string body reserves whatever the
// header declares.
struct BudgetedBody {
  struct value_type {
    std::string bytes;
    BodyCharge charge;
    // The declared length, or the route's limit for a chunked body.
    size_t ceiling = 0;
    bool declared = false;
    size_t reserved = 0;  // capacity taken from the budget

    // Room for `need` bytes; false when the budget has none.
    bool Fit(size_t need) {
      if (need <= reserved) return true;
      // A body whose last bytes these are is complete.
      if (declared && need >= ceiling) charge.Complete();
      constexpr size_t kFirstBlock = 4096;
      size_t want = std::max({need, 2 * reserved, std::min(kFirstBlock, ceiling)});
      want = std::max(need, std::min(want, ceiling));
      charge.Leaving(reserved);
      if (!charge.Take(want)) return false;
      std::string grown;
      grown.reserve(want);
      grown += bytes;
      bytes.swap(grown);
      std::string().swap(grown);
      charge.Give(reserved);
      reserved = want;
      return true;
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class Buffers>
    size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      size_t extra = boost::beast::buffer_bytes(buffers);
      if (!body_.Fit(body_.bytes.size() + extra)) {
        ec = boost::asio::error::no_memory;
        return 0;
      }
      for (auto b : boost::beast::buffers_range_ref(buffers))
        body_.bytes.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace korvane::router
