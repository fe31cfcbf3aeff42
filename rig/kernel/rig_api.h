/*
 * rig_api.h - the decoration of the functions that the rig kernel exports
 * to tests and host programs through its rig_*.h headers: exported when the
 * kernel itself is built (rigk.h defines RIG_EXPORT), imported elsewhere.
 */
#ifndef RIG_KERNEL_RIG_API_H
#define RIG_KERNEL_RIG_API_H

#ifdef RIG_EXPORT
#define RIG_API RIG_EXPORT
#else
#define RIG_API extern "C" __declspec(dllimport)
#endif

#endif
