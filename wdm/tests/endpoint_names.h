/*
 * endpoint_names.h - the names under which the WDM driver registers its
 * endpoint set, as its tests expect them: pair by pair, the wave filter
 * before the topology filter, with the rate in kHz.
 */
#ifndef VK_WDM_TESTS_ENDPOINT_NAMES_H
#define VK_WDM_TESTS_ENDPOINT_NAMES_H

#include <string>
#include <vector>

inline std::vector<std::wstring> EndpointSetNames(int Khz)
{
  std::vector<std::wstring> names;
  for (int pair = 1; pair <= 3; pair++) {
    names.push_back(L"KWO_Wave" + std::to_wstring(pair) + L"_" + std::to_wstring(Khz));
    names.push_back(L"KWO_Mixer" + std::to_wstring(pair) + L"_" + std::to_wstring(Khz));
  }
  return names;
}

#endif
