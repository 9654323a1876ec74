/* RPC library of the SoC between Linux and the RTOS: client calls into RTOS
   programs, and Linux services that the RTOS can call. */
#ifndef KIVO_IPC_H
#define KIVO_IPC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kivoipc_client kivoipc_client; /* opaque */
typedef kivoipc_client *KIVOIPC_CLIENT;

/* Reply record handed to a service procedure: the library provides `buf`
   (KIVOIPC_SVC_REPLY_MAX bytes); the procedure fills in the rest. */
#define KIVOIPC_SVC_REPLY_MAX 4096
typedef struct {
    int length;  /* bytes of reply data in buf */
    void *buf;
    int mode;
    int status;  /* 0: success; anything else is returned to the caller */
} kivoipc_svc_reply_t;

typedef int (*kivoipc_svc_proc_f)(void *input, kivoipc_svc_reply_t *reply);

/* Procedure n of a program (counted from 1) is entry n-1 of the table. */
typedef struct {
    kivoipc_svc_proc_f proc;
    int flag;
} kivoipc_svc_proc_entry_t;

typedef struct {
    int num_procs;
    kivoipc_svc_proc_entry_t *procs;
} kivoipc_svc_prog_desc_t;

/* A client of program `prog` version `vers`; 0 when the program is not
   available. `host` selects the remote side (1: the RTOS). */
KIVOIPC_CLIENT kivoipc_clnt_create(int host, uint32_t prog, uint32_t vers);
/* 0 on success, otherwise an error number (positive). `timeout` in ms, -1
   to wait for ever. */
int kivoipc_clnt_call(KIVOIPC_CLIENT clnt, uint32_t proc, void *in, int in_len, void *out,
                      int out_len, int timeout);
int kivoipc_clnt_destroy(KIVOIPC_CLIENT clnt);

/* The procedures are called on a thread of the library. The description
   must stay valid until the service is withdrawn. */
int kivoipc_svc_register(uint32_t prog, uint32_t vers, const char *name,
                         kivoipc_svc_prog_desc_t *desc, int flag);
int kivoipc_svc_unregister(uint32_t prog, uint32_t vers);

/* Error numbers of kivoipc_clnt_call. */
#define KIVOIPC_ERR_ARG 1       /* bad handle or lengths */
#define KIVOIPC_ERR_IO 2        /* the RTOS side cannot be reached */
#define KIVOIPC_ERR_NOPROC 3    /* no such program or procedure */
#define KIVOIPC_ERR_TIMEOUT 4
#define KIVOIPC_ERR_REMOTE 5    /* the procedure answered with a failure status */

#ifdef __cplusplus
}
#endif

#endif
