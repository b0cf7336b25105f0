/** The platform domain's ending, shown dimmed after the product name (".cloud"). */
export const domainEnding = typeof __DOMAIN_ENDING__ === 'string' ? __DOMAIN_ENDING__ : ''
