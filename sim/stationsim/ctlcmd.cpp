// Control socket command parser.
#include "ctlcmd.h"

#include "simfault.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The reply to help, sent after "ok ".
const char CTLCMD_HELP_TEXT[] =
	"ping help status angle zero faults lidar-close use [MS] ignore [MS] model XY fault NAME on|off";

uint32_t simfault_by_name(const char *name)
{
	// Linear search of the name table; 0 means the name is unknown.
	for (const auto &f : SIMFAULT_NAMES)
		if (std::strcmp(f.name, name) == 0)
			return f.bit;
	return 0;
}

static int fail(char *err, size_t errlen, const char *fmt, const char *arg)
{
	// Every message takes one string argument; messages with nothing to insert end in %s and get
	// "".
	std::snprintf(err, errlen, fmt, arg);
	return -1;
}

int ctlcmd_parse(const char *line, ctlcmd *cmd, char *err, size_t errlen)
{
	// At most four words of up to 31 characters each; longer input fails instead of being cut.
	char w[4][32];
	int n = 0;
	const char *p = line;
	*cmd = ctlcmd{};
	while (*p) {
		while (*p && std::isspace(static_cast<unsigned char>(*p)))
			p++;
		if (!*p)
			break;
		if (n == 4)
			return fail(err, errlen, "too many words%s", "");
		size_t len = 0;
		while (p[len] && !std::isspace(static_cast<unsigned char>(p[len])))
			len++;
		if (len >= sizeof(w[0]))
			return fail(err, errlen, "word too long%s", "");
		std::memcpy(w[n], p, len);
		w[n][len] = 0;
		n++;
		p += len;
	}
	if (n == 0)
		return fail(err, errlen, "empty command%s", "");
	static const struct {
		const char *name;
		ctlcmd_kind kind;
	} plain[] = {{"ping", CTLCMD_PING}, {"help", CTLCMD_HELP}, {"status", CTLCMD_STATUS},
		     {"angle", CTLCMD_ANGLE}, {"zero", CTLCMD_ZERO}, {"faults", CTLCMD_FAULTS},
		     {"lidar-close", CTLCMD_LIDAR_CLOSE}};
	for (const auto &c : plain) {
		if (std::strcmp(w[0], c.name) == 0) {
			// For example, "ping x" fails.
			if (n != 1)
				return fail(err, errlen, "'%s' takes no argument", c.name);
			cmd->kind = c.kind;
			return 0;
		}
	}
	if (std::strcmp(w[0], "fault") == 0) {
		if (n != 3)
			return fail(err, errlen, "usage: fault NAME on|off%s", "");
		cmd->kind = CTLCMD_FAULT;
		cmd->fault = simfault_by_name(w[1]);
		if (!cmd->fault)
			return fail(err, errlen, "unknown fault '%s'", w[1]);
		if (std::strcmp(w[2], "on") == 0)
			cmd->on = true;
		else if (std::strcmp(w[2], "off") != 0)
			return fail(err, errlen, "expected on or off, got '%s'", w[2]);
		return 0;
	}
	if (std::strcmp(w[0], "use") == 0 || std::strcmp(w[0], "ignore") == 0) {
		cmd->kind = w[0][0] == 'u' ? CTLCMD_USE : CTLCMD_IGNORE;
		// -1 stands for the current position when no number is given.
		cmd->millisteps = -1;
		if (n > 2)
			return fail(err, errlen, "usage: %s [MILLISTEPS]", w[0]);
		if (n == 2) {
			char *end = nullptr;
			errno = 0;
			unsigned long long v = std::strtoull(w[1], &end, 10);
			// strtoull alone would accept a leading sign or space, so the first character must be
			// a digit and the number must end the word: "use -5" and "use 12x" fail, while "use
			// 1500" gives 1500.
			if (errno || *end || !std::isdigit(static_cast<unsigned char>(w[1][0])) || v > 0xffffffffull)
				return fail(err, errlen, "bad millisteps '%s'", w[1]);
			cmd->millisteps = static_cast<int64_t>(v);
		}
		return 0;
	}
	if (std::strcmp(w[0], "model") == 0) {
		// Any word count other than two makes len 0 and so gives the usage error.
		size_t len = n == 2 ? std::strlen(w[1]) : 0;
		if (len < 1 || len > 2)
			return fail(err, errlen, "usage: model LETTERS (one or two)%s", "");
		for (size_t i = 0; i < len; i++)
			if (!std::isalpha(static_cast<unsigned char>(w[1][i])))
				return fail(err, errlen, "model letters must be letters, got '%s'", w[1]);
		cmd->kind = CTLCMD_MODEL;
		// Copies the terminator too: at most three bytes, which model holds.
		std::memcpy(cmd->model, w[1], len + 1);
		return 0;
	}
	return fail(err, errlen, "unknown command '%s'", w[0]);
}
