/*
 * wrong_image_extras.cpp - what makes vklinkwrong a wrong kernel image
 * beyond its link options: an exported function, a call into the C runtime
 * and a static object with a constructor.
 */
extern "C" int puts(const char *Text);

extern "C" __declspec(dllexport) int VkLinkWrongExport(void) { return puts("vklinkwrong"); }

namespace {

struct Announcer {
  Announcer() { VkLinkWrongExport(); }
};

Announcer announcer;

} // namespace
