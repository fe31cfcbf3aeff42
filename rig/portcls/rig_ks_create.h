/*
 * rig_ks_create.h - the name of a kernel-streaming pin create, shared by
 * the rig's port class driver, which parses it, and the bridge's
 * KsCreatePin, which builds it: the pin object type between backslashes,
 * then the KSPIN_CONNECT and its KSDATAFORMAT, byte for byte. Include it
 * after ks.h.
 */
#ifndef RIG_PORTCLS_RIG_KS_CREATE_H
#define RIG_PORTCLS_RIG_KS_CREATE_H

#define RIG_KS_PIN_CREATE_PREFIX L"\\" KSSTRING_Pin L"\\"

#endif
