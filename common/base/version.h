// The build's version text (git describe at build time).
#pragma once

const char *qor_version(void);
