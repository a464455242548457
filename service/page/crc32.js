// CRC-32 (the reflected polynomial 0xEDB88320 of zlib and PNG), with which
// the sender checks the file's blocks. Kept as a running value: start with
// 0, feed the bytes in any pieces, compare the result.
const TABLE = new Uint32Array(256 * 4);
for (let n = 0; n < 256; n++) {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  TABLE[n] = c >>> 0;
}
// Three more tables take four bytes a step ("slicing by four").
for (let n = 0; n < 256; n++) {
  for (let t = 1; t < 4; t++) TABLE[t * 256 + n] = (TABLE[(t - 1) * 256 + n] >>> 8) ^ TABLE[TABLE[(t - 1) * 256 + n] & 0xff];
}

// The CRC-32 of what `crc` covered followed by `bytes` (a Uint8Array).
export function crc32(bytes, crc = 0) {
  let c = ~crc;
  let i = 0;
  const end4 = bytes.length - (bytes.length % 4);
  for (; i < end4; i += 4) {
    c ^= bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (bytes[i + 3] << 24);
    c = TABLE[768 + (c & 0xff)] ^ TABLE[512 + ((c >>> 8) & 0xff)] ^ TABLE[256 + ((c >>> 16) & 0xff)] ^ TABLE[c >>> 24];
  }
  for (; i < bytes.length; i++) c = TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}
