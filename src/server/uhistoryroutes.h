// The history's routes: the as-run log by date range (pages of rows, and the
// CSV for spreadsheets), the listener counts for a chart, and the aircheck
// recordings of a day (the list, and each file to play or download).
#pragma once

#include <string>

class TRuviaHttpServer;
class THistoryStore;

// Rows of the as-run log per page of GET /api/history/asrun.
inline constexpr int CAsRunPageRows = 100;
// The longest date range a request may ask for, in days.
inline constexpr int CHistoryMaxDays = 366;

// Adds the routes to Server (before it starts). Store and the recordings'
// folder must outlive the server.
void AddHistoryRoutes(TRuviaHttpServer& Server, THistoryStore& Store, const std::string& RecordingsFolder);
