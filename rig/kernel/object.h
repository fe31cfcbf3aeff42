/*
 * object.h - the rig's object manager, for the areas of the rig kernel:
 * objects with a reference count and a type, kernel handles to them, and
 * the namespace of named objects (\Device\..., links).
 *
 * An object is a body of the caller's layout preceded by a private header.
 * The creator holds the first reference; when the last one goes, the type's
 * Delete routine releases what the body holds and the memory is freed.
 */
#ifndef RIG_KERNEL_OBJECT_H
#define RIG_KERNEL_OBJECT_H

#include "rig/kernel/rigk.h"

struct ObjectType {
  const char *Name;
  /* Called once, when the last reference goes; may be NULL. */
  void (*Delete)(void *Body);
};

/* A zeroed body of BodyBytes with one reference; NULL without memory. */
void *ObjectCreate(const ObjectType *Type, SIZE_T BodyBytes, ULONG Tag);
/* The type of a live object; NULL for anything else. */
const ObjectType *ObjectTypeOf(const void *Body);
LONG ObjectReferences(const void *Body);
/* Bug checks for what is not a live object; Dereference deletes at 0. */
void ObjectReference(void *Body);
void ObjectDereference(void *Body);

/* Kernel handles. Create takes a reference for the handle; Reference gives
 * the object with a reference of the caller's, checking its type when Type
 * is not NULL. Closing a handle that is not open is a bug check. */
HANDLE ObjectHandleCreate(void *Body);
NTSTATUS ObjectHandleReference(HANDLE Handle, const ObjectType *Type, void **Body);
NTSTATUS ObjectHandleClose(HANDLE Handle);

/* Names, compared without regard to case. Inserting takes no reference;
 * the object's owner removes the name before the object goes. Lookup
 * gives the object with a reference. */
NTSTATUS ObjectNameInsert(PCUNICODE_STRING Name, void *Body);
void ObjectNameRemove(void *Body);
void *ObjectNameLookup(PCUNICODE_STRING Name);

/* Drops every handle and name (rig shutdown); objects are not deleted. */
void ObjectsReset(void);

#endif
