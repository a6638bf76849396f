// The profile and settings documents exchanged with the web UI.
//
// The profile document never carries the stored source password: "password"
// is always sent empty and "passwordSet" tells whether one is stored. When a
// profile document is applied, an absent or empty "password" keeps the stored
// password, a non-empty one replaces it, and "clearPassword":true empties it.
#pragma once

#include "profile/uconfig.h"
#include "server/urequest.h"

#include <string>

std::string ConfigToJson(const TStreamProfile& P);
// Applies a complete or partial profile document; absent keys keep their value.
void ConfigFromJson(TStreamProfile& P, const TRequestBody& Body);

std::string SettingsToJson(const TStreamProfile& P);
void SettingsFromJson(TStreamProfile& P, const TRequestBody& Body);
