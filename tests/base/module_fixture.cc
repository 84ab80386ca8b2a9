// A module the loader tests load: one symbol with a known answer.
extern "C" int korvane_fixture_answer() { return 42; }
