#include "agent/service/serve.h"

int main(int argc, char** argv) { return bridge::run_main(argc, argv); }
