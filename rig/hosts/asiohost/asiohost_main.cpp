/*
 * asiohost_main.cpp - asiohost.exe, the test ASIO host as a program: lists
 * the registered ASIO drivers, or loads one by name through COM and prints
 * what it says about itself.
 *
 *   asiohost              the registered drivers
 *   asiohost NAME         loads NAME and describes it
 */
#include "rig/hosts/asiohost/asio_host.h"

#include <objbase.h>

#include <stdio.h>

static int ListDrivers(void)
{
    for (const std::string &name : HostListDrivers())
        printf("%s\n", name.c_str());
    return 0;
}

static int DescribeDriver(const char *Name)
{
    CLSID classId;
    if (!HostFindDriver(Name, &classId)) {
        fprintf(stderr, "asiohost: no ASIO driver named \"%s\"\n", Name);
        return 1;
    }
    IASIO *driver = NULL;
    HRESULT result = HostCreateDriver(classId, &driver);
    if (FAILED(result)) {
        fprintf(stderr, "asiohost: creating \"%s\" failed: 0x%08lx\n", Name, (unsigned long)result);
        return 1;
    }
    HostDescription description = HostDescribe(driver);
    driver->Release();
    fputs(HostFormat(description).c_str(), stdout);
    return description.Initialised ? 0 : 2;
}

int main(int argc, char **argv)
{
    CoInitialize(NULL);
    int status = argc < 2 ? ListDrivers() : DescribeDriver(argv[1]);
    CoUninitialize();
    return status;
}
