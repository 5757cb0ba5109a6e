// A shared library that the DLL tests load by its short name.

extern "C" int kel_test_plugin_answer() { return 42; }

extern "C" const char* kel_test_plugin_name() { return "kel_test_plugin"; }
