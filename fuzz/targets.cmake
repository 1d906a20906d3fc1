# The fuzz targets, one per parser of outside input; each is fuzz/NAME.cpp with seeds in fuzz/seeds/NAME/.
set(VOSSEL_FUZZ_TARGETS wav utf8 json settings registry manifest env_marker generate_reply progress base64 ipc_request)
