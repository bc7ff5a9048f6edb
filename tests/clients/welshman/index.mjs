// Re-exports the welshman libraries so tests import them from one place.
export * as util from '@welshman/util';
export * as net from '@welshman/net';
export * as signer from '@welshman/signer';
export * as lib from '@welshman/lib';
