// Command lines and console speed of sercon.
#include "console.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

int sercon_read_line(FILE *in, char *buf, size_t size)
{
	// Read to the line end whatever the length: the tail of an over-long line
	// would otherwise come back as the next command, and a stray R, L or A in
	// it moves the motor.
	size_t n = 0;
	int c = EOF;
	bool any = false;
	while ((c = getc(in)) != EOF) {
		any = true;
		if (c == '\n')
			break;
		if (n < size - 1)
			buf[n++] = static_cast<char>(c);
	}
	if (!any)
		return -1;
	buf[n] = '\0';
	buf[strcspn(buf, "\r")] = '\0';
	return 0;
}

sercon_cmd sercon_parse(const char *line)
{
	sercon_cmd cmd;
	cmd.letter = static_cast<char>(toupper(static_cast<unsigned char>(line[0])));
	cmd.number = line[0] ? strtod(line + 1, nullptr) : 0.0;
	return cmd;
}

int sercon_set_speed(double requested, double *speed)
{
	if (std::isnan(requested))
		return -1;
	if (requested < SERCON_SPEED_MIN)
		requested = SERCON_SPEED_MIN;
	else if (requested > SERCON_SPEED_MAX)
		requested = SERCON_SPEED_MAX;
	*speed = requested;
	return 0;
}

void sercon_print_help(FILE *out, const char *prog)
{
	fprintf(out, "%s input command help\n", prog);
	static const char *const lines[] = {
		" L => counter-clockwise rotate",
		" R => clockwise rotate",
		" S => stop rotate",
		" Q => get state",
		" P => read params",
		" A DEGS\\n => goto DEGS",
		" O => init ok",
		" N => set error",
		" C => softreset",
		" Z => selfcheck",
		" X => selflearn",
	};
	for (const char *l : lines)
		fprintf(out, "%s\n", l);
}
