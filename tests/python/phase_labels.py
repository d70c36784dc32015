"""The 21 phase timing labels of a call, in the order the call records them."""
LABELS = ["setup_patches_coords", "setup_gpu_mem_allocate_for_patches",
          "setup_gpu_align_download", "setup_gpu_align_extract", "setup_gpu_align_transform",
          "setup_gpu_align_fextract_weight", "setup_gpu_do_rot_avg", "get_avg_psa",
          "estimate_bg_hack", "estimate_env_spline", "ctf_search_1D", "estimate_bg_env_interpol",
          "setup_gpu_2D_patch_ctf", "optimize_2D_patch_ctf", "compute_patch_EPA",
          "update_bg_env_interpol", "optimize_2D_patch_ctf_update", "compute_patch_EPA_update",
          "compute_cc_fit", "convert_df_ast", "average_patch_pow_fspace_2D"]
