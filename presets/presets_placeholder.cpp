// Placeholder until this folder's engines land.
