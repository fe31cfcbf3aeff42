/*
 * resource.h - identifiers of the program's resources.
 */
#ifndef VK_PANEL_RES_RESOURCE_H
#define VK_PANEL_RES_RESOURCE_H

#define IDI_VKPANEL       129
#define IDD_ABOUT         103
#define IDC_ABOUT_PICTURE 2
#define IDM_MAIN          109
#define IDS_CLASS_NAME    109

#define IDM_CLOSE_WINDOW    32782
#define IDM_AUDIO_SETTINGS  32790
#define IDM_EXIT            105
#define IDM_WHEEL_STEP_1    32770
#define IDM_WHEEL_STEP_2    32771
#define IDM_WHEEL_STEP_4    32772
#define IDM_WHEEL_STEP_8    32773
#define IDM_LATENCY_48      32820
#define IDM_LATENCY_64      32821
#define IDM_LATENCY_128     32822
#define IDM_LATENCY_256     32823
#define IDM_LATENCY_512     32824
#define IDM_LATENCY_1024    32825
#define IDM_RATE_32000      32784
#define IDM_RATE_44100      32785
#define IDM_RATE_48000      32786
#define IDM_RATE_88200      32787
#define IDM_RATE_96000      32788
#define IDM_PRESET_LOAD     32830
#define IDM_PRESET_SAVE     32829
#define IDM_FACTORY_DEFAULT 32776
#define IDM_ALWAYS_ON_TOP   32777
#define IDM_LINK            32775
#define IDM_CROSSTAP        129
#define IDM_ABOUT           32778

#endif
