// The encoder feed: a Unix socket serving the encoder driver's records to the
// device shim. Every connection first gets the 20-byte configuration, then a
// 69-byte event per report interval, each in one write.
//
// Lifecycle: encsrv_start binds and starts the thread; encsrv_stop (safe with
// null, after the station's stop flag is set) joins it and frees it.
#pragma once

#include "station.h"

#include <string>

struct encsrv;

int encsrv_start(station *st, const std::string &path, int report_ms, encsrv **out, std::string *err);
void encsrv_stop(encsrv *es);
