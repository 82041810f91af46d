/* htobe16 ... be64toh: compat.h, included first */
