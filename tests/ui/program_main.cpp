// The program's own entry, compiled under another name so that the page-test program can point
// the configuration at fakes first and then run it unchanged. Its one call that registers the
// program's commands goes to ui_app.cpp, which registers them and the tests' own beside them,
// and its shell starts with the options ui_app.cpp gives it.
#include "shell/setup.hpp"

brenx::shell::AppOptions brenx_test_app_options();

#define register_program_commands register_program_and_test_commands
#define app_main(...) app_main(__VA_ARGS__, brenx_test_app_options())
#define main brenx_program_main
#include "main.cpp"
