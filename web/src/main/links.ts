// Addresses of pages in the platform's web panel. A school with its own
// subdomain has its panel at {subdomain}.{parent domain of the panel host}.

const DOTTED_QUAD = /^\d{1,3}(\.\d{1,3}){3}$/;
// One DNS label. Anything else (dots, slashes, "#", "@", ports) could move the
// link to another host, so such a value is treated as no subdomain.
const DNS_LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/i;

function withoutTrailingSlash(base: string): string {
  return base.endsWith('/') ? base.slice(0, -1) : base;
}

// The host without its first label, or null where a subdomain cannot be put in
// front of it (local addresses, explicit ports, hosts of two labels or fewer).
export function parentDomain(base: string): string | null {
  let url: URL;
  try {
    url = new URL(base);
  } catch {
    return null;
  }
  if (url.port !== '') return null;
  const host = url.hostname;
  if (host === 'localhost' || DOTTED_QUAD.test(host)) return null;
  const labels = host.split('.');
  if (labels.length <= 2) return null;
  return labels.slice(1).join('.');
}

export function isSubdomainLabel(value: string): boolean {
  return DNS_LABEL.test(value);
}

export function panelLink(base: string, path: string, subdomain?: string | null): string {
  const plain = withoutTrailingSlash(base) + path;
  if (!subdomain || !isSubdomainLabel(subdomain)) return plain;
  const parent = parentDomain(base);
  if (parent === null) return plain;
  const scheme = base.startsWith('http://') ? 'http:' : 'https:';
  return `${scheme}//${subdomain}.${parent}${path}`;
}
