// Stream client receive helpers.
#include "stream/pkt_client.h"

#include <sys/socket.h>

#include <cerrno>

bool pkt_client_receive(tcplink *link, pkt_reader *rd)
{
	size_t room = 0;
	uint8_t *space = pkt_reader_space(rd, &room);
	// A full buffer is drained by the parser first; a receive of 0 bytes
	// would look like the end of the stream.
	if (room == 0)
		return true;
	ssize_t n = recv(link->fd, space, room, 0);
	if (n < 0)
		return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
	if (n == 0)
		return false;
	(void)pkt_reader_commit(rd, static_cast<size_t>(n));
	link->last = tcplink_now();
	return true;
}

bool pkt_client_empty(pkt_reader_ptr *rd)
{
	size_t room = 0;
	(void)pkt_reader_space(rd->get(), &room);
	if (room == PKT_READER_CAP)
		return true;
	pkt_reader *fresh = pkt_reader_create(PKT_READER_CAP);
	if (!fresh)
		return false;
	rd->reset(fresh);
	return true;
}
