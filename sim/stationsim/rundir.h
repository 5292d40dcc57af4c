// The simulator's run directory and the files it leaves there for the
// daemons: config.json and env.sh.
#pragma once

#include "simopt.h"

#include <string>
#include <utility>
#include <vector>

// Makes `o->dir` (one level, mode 0700) or, when it is empty, a new directory
// /tmp/stationsim.XXXXXX. Returns 0, or -1 with a message.
int rundir_prepare(simopt *o, bool *created, std::string *err);
// The configuration text for the daemons (formatted JSON, line end at the end).
std::string rundir_config_json(const simopt &o, int lidar_port, const std::string &serial);
// The shell lines exporting `vars`, values single-quoted.
std::string rundir_env_sh(const std::vector<std::pair<std::string, std::string>> &vars);
// Replaces `path` with `text` through a temporary file and a rename, so that a
// reader never sees half a file. Returns 0, or -1 with a message.
int rundir_write_file(const std::string &path, const std::string &text, std::string *err);
// <build>/lib/libdevsim.so for a program in <build>/bin.
std::string rundir_default_devsim_lib(void);
