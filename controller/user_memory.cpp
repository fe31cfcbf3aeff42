/*
 * user_memory.cpp - status block mappings and the shared audio buffer.
 *
 * NOT BUILT YET: mapping the status block into a caller, allocating and
 * mapping the shared audio buffer, and the driver-wide list of mappings
 * plug in here. Until then no mapping and no buffer can exist (no command
 * makes one), so the three releases have nothing to undo.
 */
#include "ddk.h"

#include "controller/user_memory.h"

VOID ReleaseStatusBlockMappings(CardAdapter *Adapter)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Adapter);
}

VOID ReleaseHandleMemory(PFILE_OBJECT FileObject)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(FileObject);
}

VOID FreeLeftSharedAudioBuffer(VOID)
{
    PAGED_CODE();
}
