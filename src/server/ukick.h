// Kicking the current source off a SHOUTcast server through its
// administration page, with the station's source password.
#pragma once

#include "profile/uconfig.h"

#include <string>

// GET http://HOST:PORT/admin.cgi?sid=N&mode=kicksrc&pass=... with basic
// authentication (user "admin" when the profile has none). True when the
// server accepted the kick; Detail holds the user text in every case. Neither
// the request address nor the password ever appear in Detail.
bool TryKickSource(const TStreamProfile& Profile, std::string& Detail);
