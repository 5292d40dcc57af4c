// The receiving side of a stream client: a tcplink whose bytes go into a
// packet reader. Shared by every program that reads sensorhub's streams.
//
// The owner steps its link as usual; while connected it calls
// pkt_client_receive, then drains the reader with pkt_reader_next. When a
// step reports the connection closed, pkt_client_empty drops the bytes of
// the old connection.
#pragma once

#include "stream/pkt_reader.h"
#include "tcplink/tcplink.h"

// Receives once into the reader's free space and refreshes the link's `last`
// on data. Returns false when the connection is lost (peer gone or a hard
// error); a full reader or no data yet is no loss.
bool pkt_client_receive(tcplink *link, pkt_reader *rd);

// Drops the bytes of a closed connection: the cut packet at their end must not
// swallow the first bytes of the next one. Keeps the old reader (and returns
// false) when no new one can be had.
bool pkt_client_empty(pkt_reader_ptr *rd);
