// The LD_PRELOAD value that runs a child program under the device shim.
//
// In a sanitizer build the shim is instrumented too and the sanitizer runtime must come first
// in the preload list, or it refuses to start ("runtime does not come first"). The caller is
// built the same way, so the runtime it runs with is the one its children need.
#pragma once

#include <cstring>
#include <link.h>
#include <string>

inline std::string devsim_preload_value(const std::string &shim_path)
{
	std::string runtimes;
	dl_iterate_phdr(
		[](dl_phdr_info *info, size_t, void *data) -> int {
			const char *name = info->dlpi_name;
			const char *base = strrchr(name, '/');
			base = base ? base + 1 : name;
			if (strncmp(base, "libasan.so", 10) == 0 || strncmp(base, "libtsan.so", 10) == 0)
				static_cast<std::string *>(data)->append(name).append(":");
			return 0;
		},
		&runtimes);
	return runtimes + shim_path;
}
