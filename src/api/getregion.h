#pragma once
// Which area a caller is in: from the coordinates a page sends, through
// AMap's reverse geocoder, or else from the caller's address, through AMap's
// IP location. AMap is reached at the setting `amap_api` with the key
// `three_interface.amapKey`.
#include <string>
#include <utility>

#include "router/context.h"

namespace korvane::api {

// (found, 6-digit area code), or (false, "0"). A failed request is tried
// once more after one second.
std::pair<bool, std::string> GetRegionForCoordinates(double longitude, double latitude);

// (found, area code), or (false, "0"). Never retried.
std::pair<bool, std::string> GetRegionForIP(const std::string& ip);

// The IP location answers some areas with a city code: such a code becomes
// its county from a fixed table, else its first 4 digits and "01". Other
// 6-digit codes stay; a code not of 6 characters gives "0".
std::string CountyOfIpCode(const std::string& code);

// POST /api/getregion: {"region": code or "0", "region_name": name or ""}.
void GetRegion(router::Context& c);

}  // namespace korvane::api
